# The table engine's record path at a million rows: load, open, scan, look-up, update, delete,
# plain and encrypted, with the encrypted/plain ratio; indexes beside SQLite in the same run.
kelo_bench(table SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/table_bench.cpp DEPS kelo_engine SQLite::SQLite3)
