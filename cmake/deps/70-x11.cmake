# The clipboard's X11 backend: Xlib for the selection protocol, XFixes for
# notice of every change of the clipboard's owner.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XFIXES REQUIRED IMPORTED_TARGET xfixes)
target_link_libraries(qf_app PUBLIC PkgConfig::X11 PkgConfig::XFIXES)
