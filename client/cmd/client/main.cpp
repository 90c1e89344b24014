// The client's program entry. Every executable of the client is built from this file; they
// differ only in the built-in configuration they link (the product's, the development one, the
// end-to-end tests' one).
#include "client/configs/configs.h"
#include "client/internal/app/startup.h"

int main(int argc, char** argv) {
  velthorin::app::Main(argc, argv, velthorin::configs::ConfigFS());
}
