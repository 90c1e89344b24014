// The product executable: the client with its built-in production configuration.
#include "client/configs/configs.h"
#include "client/internal/app/startup.h"

int main(int argc, char** argv) {
  velthorin::app::Main(argc, argv, velthorin::configs::ConfigFS());
}
