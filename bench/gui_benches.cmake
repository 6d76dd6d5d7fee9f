# Benchmarks of the program's widgets; included when the GUI is built.
calcvault_add_bench(bench_app SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_app.cpp LIBS calcvault_gui)
# The large vault the real program's timing opens (bench/vault_face_timing.py).
add_executable(large_vault ${CMAKE_CURRENT_SOURCE_DIR}/large_vault_main.cpp)
target_link_libraries(large_vault PRIVATE calcvault_core)
# The gallery on a folder of 500 photos: first and all shown thumbnails, and
# the thumbnails' memory.
calcvault_add_bench(bench_gallery SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_gallery.cpp LIBS calcvault_gui)
target_include_directories(bench_gallery PRIVATE ${PROJECT_SOURCE_DIR}/tests)

# The built-in viewer: a 20 MB photo, a large video's start, seek and memory.
calcvault_add_bench(bench_viewer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_viewer.cpp LIBS calcvault_gui)
target_include_directories(bench_viewer PRIVATE ${PROJECT_SOURCE_DIR}/tests)
