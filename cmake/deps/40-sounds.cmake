# Notification sounds: libsndfile decodes the custom sound (WAV, FLAC, Ogg
# Vorbis, MP3, recognised by content); the PulseAudio client plays. Their
# headers only: both libraries are opened when the first sound plays (see
# app/sounds/sound_file.cpp and app/platform/pulse_output.cpp), so starting
# the program never loads them.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(PULSE REQUIRED libpulse)
target_include_directories(qf_app PUBLIC ${SNDFILE_INCLUDE_DIRS} ${PULSE_INCLUDE_DIRS})
target_link_libraries(qf_app PUBLIC ${CMAKE_DL_LIBS})
# The sound tests write their audio fixtures with libsndfile itself, so
# their executable links it (tests/CMakeLists.txt); the program does not.
