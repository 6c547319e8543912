# The desktop shell library, linked into both executables: the GTK/WebKit
# window, the page bridge, the single-instance lock and the page tree
# compiled in at build time.
pkg_check_modules(KELVO_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

set(KELVO_FRONTEND_DIR "${CMAKE_CURRENT_LIST_DIR}/../../frontend" CACHE PATH
    "The page tree compiled into the executables")
get_filename_component(kelvo_frontend "${KELVO_FRONTEND_DIR}" ABSOLUTE)

# The generator is a build-time tool of ours.
add_executable(kelvo-embed ${CMAKE_CURRENT_LIST_DIR}/embed_tool.cpp)

# kelvo_embed_tree(<output.cpp> <folder> <function>): generates the table of
# every file under <folder>. Adding, changing or removing a file regenerates
# it: the glob is checked at every build, and the file list itself is a
# dependency so that a removal also counts.
function(kelvo_embed_tree output folder function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(list_file "${output}.files")
  string(REPLACE ";" "\n" listed "${files}")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${listed}\n")
  add_custom_command(OUTPUT "${output}"
    COMMAND kelvo-embed "${folder}" "${output}" "${function}"
    DEPENDS kelvo-embed "${list_file}" ${files}
    COMMENT "Embedding ${folder}"
    VERBATIM)
endfunction()

# Page data generated from the application's own tables, so that the pages
# and the program cannot disagree: the defaults the pages show without an
# application (preview mode) and fall back on (interface settings), written
# into the page tree before it is embedded; and the bound method names, for
# the page tests' stand-in of the application.
set(KELVO_PAGE_DEFAULTS "${kelvo_frontend}/generated/defaults.js")
set(KELVO_BOUND_METHODS "${PROJECT_BINARY_DIR}/bound-methods.json")
add_executable(kelvo-page-data ${CMAKE_CURRENT_LIST_DIR}/page_data_tool.cpp)
target_link_libraries(kelvo-page-data PRIVATE kelvo_app)
add_custom_command(OUTPUT "${KELVO_PAGE_DEFAULTS}" "${KELVO_BOUND_METHODS}"
  COMMAND kelvo-page-data "${KELVO_PAGE_DEFAULTS}" "${KELVO_BOUND_METHODS}" "${KELVO_VERSION}"
  DEPENDS kelvo-page-data
  COMMENT "Writing the page defaults and the bound method names"
  VERBATIM)
add_custom_target(kelvo-page-data-files ALL DEPENDS "${KELVO_PAGE_DEFAULTS}" "${KELVO_BOUND_METHODS}")

kelvo_embed_tree(${CMAKE_CURRENT_BINARY_DIR}/embedded_pages.cpp "${kelvo_frontend}"
                 kelvo::shell::embeddedPages)
# The generated file may be new to the folder listing of this configuration.
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/embedded_pages.cpp APPEND
                   DEPENDS "${KELVO_PAGE_DEFAULTS}")
kelvo_embed_tree(${CMAKE_CURRENT_BINARY_DIR}/embedded_bridge.cpp
                 "${CMAKE_CURRENT_LIST_DIR}/bridge" kelvo::shell::bridgeSources)

# The page server and the bridge scripts, without the window: the test
# harness serves the same scripts.
add_library(kelvo_pages STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pages.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/embedded_bridge.cpp
)
target_link_libraries(kelvo_pages PUBLIC kelvo_app)

add_library(kelvo_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/embedded_pages.cpp
)
target_link_libraries(kelvo_shell PUBLIC kelvo_pages kelvo_app PRIVATE PkgConfig::KELVO_WEBKIT)
