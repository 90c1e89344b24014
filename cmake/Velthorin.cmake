# Shared helpers for the module CMakeLists files.

# velthorin_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                [PROPERTIES <ctest property> <value> ...])
# A GoogleTest executable whose cases ctest lists one by one. Tests run from the build
# folder of their module, so files they create never land in the source tree. PROPERTIES are
# set on every case (for instance a RESOURCE_LOCK).
function(velthorin_test name)
  if(VELTHORIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  # gRPC and OpenSSL come from the system, built without ThreadSanitizer: their own memory
  # accesses are invisible to it, so the copies and frees they make through intercepted libc
  # calls look unsynchronised. Interceptors called from such libraries are ignored; every access
  # made by our own (instrumented) code is still checked. tools/tsan.supp covers gRPC's own
  # never-joined threads only.
  if(VELTHORIN_SANITIZE MATCHES "thread")
    list(APPEND props ENVIRONMENT
         "TSAN_OPTIONS=ignore_noninstrumented_modules=1 suppressions=${PROJECT_SOURCE_DIR}/tools/tsan.supp")
  endif()
  # System libraries leak a little on their own (tools/lsan.supp says which); our code is still
  # checked in full.
  if(VELTHORIN_SANITIZE MATCHES "address")
    list(APPEND props ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/lsan.supp")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  list(APPEND props ${T_PROPERTIES})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props})
endfunction()

# velthorin_embed(<target> <symbol> <file>)
# Compiles <file> into <target> as `extern const unsigned char <symbol>[]` with
# `extern const std::size_t <symbol>_size`. The bytes are regenerated whenever the file changes,
# so the program never reads the file at run time.
function(velthorin_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()
