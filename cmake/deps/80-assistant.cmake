# The assistant's requests to language-model providers: libcurl (http and
# https only, no redirects, reply size capped by the caller). Its headers
# only: the library is opened at the first request (see
# app/assistant/provider.cpp), so starting the program never loads it.
pkg_check_modules(CURL REQUIRED libcurl)
target_include_directories(qf_app PUBLIC ${CURL_INCLUDE_DIRS})
target_link_libraries(qf_app PUBLIC ${CMAKE_DL_LIBS})
