# Benchmarks of the program's widgets; included when the GUI is built.
calcvault_add_bench(bench_app SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_app.cpp LIBS calcvault_gui)
