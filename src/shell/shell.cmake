# The desktop shell library, linked into both executables.
add_library(kelvo_shell STATIC src/shell/window_pending.cpp)
target_link_libraries(kelvo_shell PUBLIC kelvo_app)
