# Window tests: the real player and administrator executables in Xvfb with a
# window manager, the page driven through WebKitWebDriver, the window
# observed through X11 by a small helper.
pkg_check_modules(KELVO_X11 REQUIRED IMPORTED_TARGET x11 xtst)
add_executable(kelvo-xwin ${CMAKE_CURRENT_LIST_DIR}/xwin.cpp)
target_link_libraries(kelvo-xwin PRIVATE PkgConfig::KELVO_X11)

add_test(NAME shell_window
  COMMAND xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp"
          python3 ${CMAKE_CURRENT_LIST_DIR}/window_test.py
          --player $<TARGET_FILE:kelvo-player> --admin $<TARGET_FILE:kelvo-admin>
          --xwin $<TARGET_FILE:kelvo-xwin> --demo $<TARGET_FILE:kelvo-demo> --frontend ${KELVO_FRONTEND_DIR}
          --screenshots ${CMAKE_BINARY_DIR}/shell-screenshots)
set_tests_properties(shell_window PROPERTIES TIMEOUT 900 LABELS window)
