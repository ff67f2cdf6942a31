# Writes each seed text as a file of corpus_<target>.
function(kelo_fuzz_text_seeds target)
  set(seed_number 0)
  foreach(seed ${ARGN})
    math(EXPR seed_number "${seed_number} + 1")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/corpus_${target}/seed_${seed_number}.sql "${seed}")
  endforeach()
endfunction()

# SQL text through the lexer and the expression grammar (sql_expression_fuzz.cpp), seeded with a
# few conditions and values that touch every kind of node.
kelo_fuzz(sql_expression SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sql_expression_fuzz.cpp DEPS kelo_sqlcore)
kelo_fuzz_text_seeds(sql_expression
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

# SQL scripts through the statement parsers (sql_statement_fuzz.cpp), seeded with statements of
# every kind (the fuzzer finds the ';' between them).
kelo_fuzz(sql_statement SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sql_statement_fuzz.cpp DEPS kelo_sql)
kelo_fuzz_text_seeds(sql_statement
  "SELECT DISTINCT TOP 5, 2 t.*, a + 1 AS b INTO MEMORY db.r FROM MEMORY t x PASSWORD 'p' LEFT JOIN u USING (k) WHERE a = 1 GROUP BY t.a HAVING COUNT(*) > 1 ORDER BY 2 DESC LIMIT 3 OFFSET 1"
  "(SELECT a FROM t UNION ALL CORRESPONDING BY (a) SELECT a FROM u) INTERSECT SELECT a FROM v EXCEPT SELECT 1"
  "INSERT INTO t (a, b) VALUES (1, 'x')"
  "INSERT INTO MEMORY t PASSWORD 'p' SELECT a, b FROM u"
  "UPDATE t SET a = a * 2, b = NULL WHERE c IN (1, 2)"
  "DELETE FROM t x WHERE x.a IS NULL"
  "CREATE TABLE [t 1] (id AUTOINC, s STRING(10) NOT NULL, PRIMARY KEY (id), BLOBCOMPRESSIONLEVEL MAX, LASTAUTOINC 9)"
  "ALTER TABLE t MODIFY (a NULL, b FLOAT, NEW PASSWORD 'n')"
  "DROP TABLE MEMORY t"
  "CREATE UNIQUE INDEX i ON t (a DESC NOCASE, b, PASSWORD 'p')"
  "DROP INDEX t.i PASSWORD 'p'"
  "SELECT * FROM a JOIN (b NATURAL FULL JOIN c) ON a.x = b.x CROSS JOIN d")

if(KELO_SANITIZE)
  target_compile_options(kelo_sqlcore PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(kelo_sql PRIVATE -fsanitize=fuzzer-no-link)
endif()
