# Notification sounds: libsndfile decodes the custom sound (WAV, FLAC, Ogg
# Vorbis, MP3, recognised by content); the PulseAudio client plays.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(qf_app PUBLIC PkgConfig::SNDFILE PkgConfig::PULSE)
