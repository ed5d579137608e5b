# Cryptography: libsodium for the primitives and SPAKE2 point arithmetic,
# OpenSSL's EVP SHA-256 for hashing (it uses the CPU's SHA extensions), ICU for
# full Unicode lower-casing and the White_Space property.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(qf_core PUBLIC PkgConfig::SODIUM PkgConfig::ICU_UC OpenSSL::Crypto)

# The small SPAKE2 driver that scripts/test.d/40-interop.sh runs against an
# independent implementation; built only where the test sources exist.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/interop/spake2_tool.cpp)
  add_executable(qf_spake2_tool ${CMAKE_SOURCE_DIR}/tests/interop/spake2_tool.cpp)
  target_link_libraries(qf_spake2_tool PRIVATE qf_core)
endif()

# The nick-account driver of scripts/test.d/42-account-interop.sh.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/interop/account_tool.cpp)
  add_executable(qf_account_tool ${CMAKE_SOURCE_DIR}/tests/interop/account_tool.cpp)
  target_link_libraries(qf_account_tool PRIVATE qf_core)
endif()
