# The test relay as a process (tests/support/test_relay): a test-only
# executable, never installed. Its sources also sit in the GoogleTest support
# library, which gathers every *.cpp below tests/support; the executable
# builds them again on the core library alone.
set(QF_TEST_RELAY_DIR ${CMAKE_SOURCE_DIR}/tests/support/test_relay)
if(EXISTS ${QF_TEST_RELAY_DIR}/main.cc)
  file(GLOB QF_TEST_RELAY_SOURCES CONFIGURE_DEPENDS ${QF_TEST_RELAY_DIR}/*.cpp)
  add_executable(qf_test_relay
    ${QF_TEST_RELAY_DIR}/main.cc
    ${QF_TEST_RELAY_SOURCES}
    ${CMAKE_SOURCE_DIR}/tests/support/test_tls.cpp)
  target_include_directories(qf_test_relay PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(qf_test_relay PRIVATE qf_core)
endif()
