# Image codecs of app/image: PNG, JPEG, GIF and WebP come from their reference
# libraries; the DIB/BMP codec is our own and needs nothing here. Linked PUBLIC
# so that tests can make their fixtures with the same libraries.
pkg_check_modules(QF_PNG REQUIRED IMPORTED_TARGET libpng16)
pkg_check_modules(QF_JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(QF_GIF REQUIRED IMPORTED_TARGET libgif)
pkg_check_modules(QF_WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
target_link_libraries(qf_app PUBLIC PkgConfig::QF_PNG PkgConfig::QF_JPEG PkgConfig::QF_GIF PkgConfig::QF_WEBP)
