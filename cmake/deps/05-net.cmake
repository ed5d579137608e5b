# TLS for the relay connection and the frame streams over it.
find_package(OpenSSL REQUIRED)
target_link_libraries(qf_core PUBLIC OpenSSL::SSL OpenSSL::Crypto)
# Asio picks aligned_alloc or operator new for coroutine frames per
# translation unit, depending on what was included first; one choice for the
# whole program keeps allocation and release paired.
target_compile_definitions(qf_core PUBLIC ASIO_DISABLE_STD_ALIGNED_ALLOC)
