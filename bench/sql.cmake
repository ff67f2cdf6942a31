# SQL expressions: lexing and parsing conditions of growing size (the fitted complexity should be
# linear), and evaluating a condition over rows.
kelo_bench(sql SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sql_bench.cpp DEPS kelo_sqlcore)
