# TLS for the relay connection and the frame streams over it.
find_package(OpenSSL REQUIRED)
target_link_libraries(qf_core PUBLIC OpenSSL::SSL OpenSSL::Crypto)
