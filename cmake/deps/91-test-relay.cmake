# The test relay (tests/support/test_relay): a library that the GoogleTest
# support library links, and a test-only executable on top of it, never
# installed. Built on the core library alone, so the executable needs
# nothing of the app; tests/CMakeLists.txt leaves these sources out of its
# own gathering of tests/support.
set(QF_TEST_RELAY_DIR ${CMAKE_SOURCE_DIR}/tests/support/test_relay)
if(EXISTS ${QF_TEST_RELAY_DIR}/main.cc)
  file(GLOB QF_TEST_RELAY_SOURCES CONFIGURE_DEPENDS ${QF_TEST_RELAY_DIR}/*.cpp)
  add_library(qf_test_relay_lib ${QF_LIBRARY_TYPE} ${QF_TEST_RELAY_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/test_tls.cpp)
  target_include_directories(qf_test_relay_lib PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(qf_test_relay_lib PUBLIC qf_core)
  qf_precompile(qf_test_relay_lib)
  # Its sources share most of their headers and templates: one compiler run.
  qf_unity(qf_test_relay_lib)
  add_executable(qf_test_relay ${QF_TEST_RELAY_DIR}/main.cc)
  target_link_libraries(qf_test_relay PRIVATE qf_test_relay_lib)
endif()
