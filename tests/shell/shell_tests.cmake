# Window tests: the real player and administrator executables in Xvfb with a
# window manager, the page driven through WebKitWebDriver, the window
# observed through X11 by a small helper.
pkg_check_modules(KELVO_X11 REQUIRED IMPORTED_TARGET x11 xtst)
add_executable(kelvo-xwin ${CMAKE_CURRENT_LIST_DIR}/xwin.cpp)
target_link_libraries(kelvo-xwin PRIVATE PkgConfig::KELVO_X11)

# The windows the tests drive take "--automation" (WebKit's remote control
# of the page); the shipped executables are built without it and are run
# here once to show that they ignore it.
kelvo_executable(kelvo-player-automation player ${KELVO_VERSION})
kelvo_executable(kelvo-admin-automation admin ${KELVO_VERSION})
target_compile_definitions(kelvo-player-automation PRIVATE KELVO_AUTOMATION=1)
target_compile_definitions(kelvo-admin-automation PRIVATE KELVO_AUTOMATION=1)

add_test(NAME shell_window
  COMMAND xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp"
          python3 ${CMAKE_CURRENT_LIST_DIR}/window_test.py
          --player $<TARGET_FILE:kelvo-player-automation> --admin $<TARGET_FILE:kelvo-admin-automation>
          --release-player $<TARGET_FILE:kelvo-player> --release-admin $<TARGET_FILE:kelvo-admin>
          --xwin $<TARGET_FILE:kelvo-xwin> --demo $<TARGET_FILE:kelvo-demo> --frontend ${KELVO_FRONTEND_DIR}
          --screenshots ${CMAKE_BINARY_DIR}/shell-screenshots)
# Alone: a real window and its page process are sensitive to a machine
# saturated by the tests beside them.
set_tests_properties(shell_window PROPERTIES TIMEOUT 900 LABELS window RUN_SERIAL TRUE)

# Configuring prepares the page tree (src/shell/CMakeLists.txt): scratch
# configurations of a copy of this source tree without Node.js, without the
# npm packages and with both. Configuration only, nothing is compiled.
if(KELVO_NODE)
  add_test(NAME page_tree_configure
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/page_tree_configure_test.py
            --source ${PROJECT_SOURCE_DIR} --cmake ${CMAKE_COMMAND} --generator ${CMAKE_GENERATOR}
            --make-program ${CMAKE_MAKE_PROGRAM} --cxx ${CMAKE_CXX_COMPILER} --node ${KELVO_NODE})
  set_tests_properties(page_tree_configure PROPERTIES LABELS configure TIMEOUT 600)
endif()

# The README's run command as a newcomer types it (scripts/run.sh from the
# source tree: it builds the folder "build", so it runs only from that one),
# and the administrator command beside it.
if(CMAKE_BINARY_DIR STREQUAL "${PROJECT_SOURCE_DIR}/build")
  add_test(NAME readme_run_command
    COMMAND xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp"
            python3 ${CMAKE_CURRENT_LIST_DIR}/readme_commands_test.py
            --source ${PROJECT_SOURCE_DIR} --xwin $<TARGET_FILE:kelvo-xwin>)
  set_tests_properties(readme_run_command PROPERTIES TIMEOUT 1200 LABELS window RUN_SERIAL TRUE)
endif()
