# The assistant's requests to language-model providers: libcurl (http and
# https only, no redirects, reply size capped by the caller).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(qf_app PUBLIC PkgConfig::CURL)
