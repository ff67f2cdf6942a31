# SQL text through the lexer and the expression grammar (sql_expression_fuzz.cpp), seeded with a
# few conditions and values that touch every kind of node.
kelo_fuzz(sql_expression SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sql_expression_fuzz.cpp DEPS kelo_sqlcore)
set(sql_seeds
  "a = 1 OR b IS NULL AND NOT s LIKE 'a%'"
  "a BETWEEN 1 AND 5 AND a NOT IN (1, 2, NULL)"
  "CASE WHEN a > 1 THEN s || 'x' ELSE UPPER(s) END"
  "COALESCE(b, a * 2 + MOD(a, 3)) - NULLIF(a, 7) / 2"
  "TOSTRING(d, 'DD.MM.YYYY HH24:NN') = TODATE('2024', 'YYYY')"
  "CAST(a AS STRING(3)) || HEX(255, 2) || SUBSTRING(s FROM 2 FOR 1)"
  "SUM(DISTINCT a) + COUNT(*) + AVG(a) > MIN(a)"
  "x IN (SELECT a FROM t WHERE s = 'it''s') OR EXISTS (SELECT 1 FROM u)"
  "((a + 1) * (b - 2)) SHL 3 XOR ~a = $FF"
  "ROUND(1.25, 1) + POWER(2, 10) + ABS(-3) + SIGN(-a) + TRUNC(2.9)")
set(seed_number 0)
foreach(seed ${sql_seeds})
  math(EXPR seed_number "${seed_number} + 1")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/corpus_sql_expression/seed_${seed_number}.sql "${seed}")
endforeach()
if(KELO_SANITIZE)
  target_compile_options(kelo_sqlcore PRIVATE -fsanitize=fuzzer-no-link)
endif()
