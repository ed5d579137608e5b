# The embedded page. A build-time generator (tools/asset_gen) compresses every
# file of the page build with Brotli and writes a source with the asset table,
# compiled into qf_app; the program decompresses with libbrotlidec.
#
# The page comes from ui/dist once the page build has run there, otherwise
# from a small placeholder page. Globbing ui/dist with CONFIGURE_DEPENDS even
# while it is missing makes a page that appears later reconfigure the build,
# and a rebuilt page (new file names, new bytes) regenerate the table.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
target_link_libraries(qf_app PUBLIC PkgConfig::BROTLI)

add_executable(qf_asset_gen ${CMAKE_SOURCE_DIR}/tools/asset_gen/asset_gen.cpp)
target_link_libraries(qf_asset_gen PRIVATE qf_core PkgConfig::BROTLI)

file(GLOB_RECURSE QF_UI_DIST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/dist/*)
if(EXISTS ${CMAKE_SOURCE_DIR}/ui/dist/index.html)
  set(QF_PAGE_DIST ${CMAKE_SOURCE_DIR}/ui/dist)
  set(QF_PAGE_FILES ${QF_UI_DIST_FILES})
else()
  set(QF_PAGE_DIST ${CMAKE_SOURCE_DIR}/tools/asset_gen/placeholder)
  file(GLOB_RECURSE QF_PAGE_FILES CONFIGURE_DEPENDS ${QF_PAGE_DIST}/*)
  message(STATUS "ui/dist not built: embedding the placeholder page")
endif()

# Runs the generator over one folder into one source defining `function`.
function(qf_generate_asset_table target dist output function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dist}/*)
  if(ARGN)
    set(files ${ARGN})
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND qf_asset_gen ${dist} ${output} ${function}
    DEPENDS qf_asset_gen ${files}
    COMMENT "Embedding the page files of ${dist}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
endfunction()

set(QF_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
qf_generate_asset_table(qf_embedded_assets ${QF_PAGE_DIST} ${QF_ASSETS_CPP} embedded_assets ${QF_PAGE_FILES})
target_sources(qf_app PRIVATE ${QF_ASSETS_CPP})
# The table is one long literal per file, longer than the 64 KiB the standard
# promises; both compilers take it, clang warns under -Wpedantic.
set_source_files_properties(${QF_ASSETS_CPP} TARGET_DIRECTORY qf_app PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
add_dependencies(qf_app qf_embedded_assets)

# The page's logo as pixels (the window and tray icon): decoded at build
# time, so that the program decodes no picture of its own. Built as the
# picture decoder is, from the image sources (cmake/deps/30-image.cmake).
add_executable(qf_asset_pixels ${CMAKE_SOURCE_DIR}/tools/asset_gen/asset_pixels.cpp ${QF_DECODER_IMAGE_SOURCES})
target_include_directories(qf_asset_pixels PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(qf_asset_pixels PRIVATE qf_core PkgConfig::QF_PNG PkgConfig::QF_JPEG PkgConfig::QF_GIF
                      PkgConfig::QF_WEBP PkgConfig::QF_ZLIB)
qf_unity(qf_asset_pixels)
set(QF_LOGO_PIXELS_CPP ${CMAKE_BINARY_DIR}/generated/logo_pixels.cpp)
add_custom_command(OUTPUT ${QF_LOGO_PIXELS_CPP}
  COMMAND qf_asset_pixels ${QF_PAGE_DIST}/logo.png ${QF_LOGO_PIXELS_CPP}
  DEPENDS qf_asset_pixels ${QF_PAGE_FILES}
  COMMENT "Decoding the page's logo into pixels"
  VERBATIM)
add_custom_target(qf_logo_pixels DEPENDS ${QF_LOGO_PIXELS_CPP})
target_sources(qf_app PRIVATE ${QF_LOGO_PIXELS_CPP})
set_source_files_properties(${QF_LOGO_PIXELS_CPP} TARGET_DIRECTORY qf_app PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
add_dependencies(qf_app qf_logo_pixels)

# The manifest tests read a fixture page of their own, generated the same
# way; the test target exists only once tests/ has been read.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/app/manifest/fixture_dist)
  set(QF_FIXTURE_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/fixture_assets.cpp)
  qf_generate_asset_table(qf_fixture_assets ${CMAKE_SOURCE_DIR}/tests/app/manifest/fixture_dist
                          ${QF_FIXTURE_ASSETS_CPP} fixture_assets)
  function(qf_link_fixture_assets)
    if(TARGET test_app_manifest)
      target_sources(test_app_manifest PRIVATE ${QF_FIXTURE_ASSETS_CPP})
      set_source_files_properties(${QF_FIXTURE_ASSETS_CPP} TARGET_DIRECTORY test_app_manifest
                                  PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
      add_dependencies(test_app_manifest qf_fixture_assets)
      target_compile_definitions(test_app_manifest PRIVATE
        QF_FIXTURE_DIST="${CMAKE_SOURCE_DIR}/tests/app/manifest/fixture_dist"
        QF_EMBEDDED_DIST="${QF_PAGE_DIST}")
    endif()
  endfunction()
  cmake_language(DEFER CALL qf_link_fixture_assets)
endif()
