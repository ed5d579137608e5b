# The device harness: a test-only executable that runs one device with a
# headless shell, driven by JSON lines (tests/support/device_harness). Built
# from qf_app and the GoogleTest-free support sources it needs.
set(QF_HARNESS_DIR ${CMAKE_SOURCE_DIR}/tests/support/device_harness)
if(EXISTS ${QF_HARNESS_DIR}/main.cc)
  add_executable(qf_device_harness
    ${QF_HARNESS_DIR}/main.cc
    ${QF_HARNESS_DIR}/harness.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/recording_shell.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/decoder_program.cpp)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/support/decoder_program.cpp TARGET_DIRECTORY qf_device_harness
    PROPERTIES COMPILE_DEFINITIONS "QF_PICTURE_DECODER=\"$<TARGET_FILE:quillfern-decoder>\"")
  target_include_directories(qf_device_harness PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(qf_device_harness PRIVATE qf_app)
  qf_precompile(qf_device_harness)
endif()
