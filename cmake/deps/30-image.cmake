# Image codecs of app/image: PNG, JPEG, GIF and WebP come from their reference
# libraries; the DIB/BMP codec is our own and needs nothing here. The program
# itself (qf_app) only writes PNG, through libpng's writing side, and checks
# CRCs with zlib; the readers (qf_picture_reading) link all four, PUBLIC so
# that tests can make their fixtures with the same libraries.
pkg_check_modules(QF_PNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(QF_JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(QF_GIF REQUIRED IMPORTED_TARGET libgif)
pkg_check_modules(QF_WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(QF_ZLIB REQUIRED IMPORTED_TARGET zlib)
# seccomp, for the confinement of the picture decoder (app/platform/sandbox).
pkg_check_modules(QF_SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
target_link_libraries(qf_app PUBLIC PkgConfig::QF_PNG PkgConfig::QF_ZLIB PkgConfig::QF_SECCOMP)
target_link_libraries(qf_picture_reading PUBLIC PkgConfig::QF_JPEG PkgConfig::QF_GIF PkgConfig::QF_WEBP)

# The picture decoder: the program a device starts to decode one picture
# another device sent (app/pictures). Built from the few sources it runs,
# not from qf_app, so that it loads little besides the codecs, libseccomp
# and the C++ runtime: it starts in a millisecond or two and maps little
# beyond what it decodes: no ICU, no crypto library, no logger. It sits
# beside the windowed program, where a device looks for it.
set(QF_DECODER_SOURCES
  app/pictures/decoder_protocol.cpp
  app/pictures/decoder_work.cpp
  app/platform/sandbox.cpp
  core/crypto/bytes.cpp
  core/json/reader.cpp
  core/json/record.cpp
  core/json/text.cpp
  core/json/value.cpp
  core/json/writer.cpp
  core/text/unicode.cpp)
file(GLOB QF_DECODER_IMAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/image/*.cpp)
list(TRANSFORM QF_DECODER_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
# A program built as the decoder is, around its own entry `main_source`
# (the decoder; the tests' stand-in that answers as a taken-over one would).
function(qf_decoder_program target main_source)
  add_executable(${target} ${main_source} ${QF_DECODER_SOURCES} ${QF_DECODER_IMAGE_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  # Outside the sanitizer trees the codecs, libseccomp and the C++ runtime
  # are linked in (Debian's static builds of the same libraries): a decoder
  # starts for every picture, and each shared library it loads costs it
  # time before the picture's first byte (about a millisecond of the two or
  # three a start takes).
  if(QF_SANITIZE OR QF_FUZZ)
    target_link_libraries(${target} PRIVATE PkgConfig::QF_PNG PkgConfig::QF_JPEG PkgConfig::QF_GIF
                          PkgConfig::QF_WEBP PkgConfig::QF_SECCOMP PkgConfig::QF_ZLIB)
    # UndefinedBehaviorSanitizer's check of an object's dynamic type first
    # asks whether its vtable is readable, through a pipe the seccomp filter
    # refuses: every virtual call would then be reported. The other checks
    # need no system call.
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  else()
    pkg_check_modules(QF_DECODER_STATIC REQUIRED libpng16 libjpeg libgif libwebp libseccomp zlib)
    set(libs)
    foreach(lib png16 jpeg gif webp seccomp z)
      find_library(QF_DECODER_LIB_${lib} NAMES lib${lib}.a REQUIRED)
      list(APPEND libs ${QF_DECODER_LIB_${lib}})
    endforeach()
    target_include_directories(${target} SYSTEM PRIVATE ${QF_DECODER_STATIC_INCLUDE_DIRS})
    target_link_libraries(${target} PRIVATE ${libs} m)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  qf_unity(${target})
endfunction()
qf_decoder_program(quillfern-decoder ${CMAKE_SOURCE_DIR}/app/pictures/decoder_main.cpp)
set_target_properties(quillfern-decoder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
# Whatever links the device's code gets the decoder built too. The program
# finds it beside itself; the programs of this tree that run elsewhere (the
# device harness, the tests) are given its path (tests/support/
# decoder_program.cpp).
add_dependencies(qf_app quillfern-decoder)
