// SQL expression speed: lexing and parsing a condition of n terms (conjuncts with comparisons,
// LIKE and BETWEEN; an IN list; nested parentheses), reported with Google Benchmark's fitted
// complexity, which should come out as O(N); and evaluating a typical WHERE condition per row.
#include <benchmark/benchmark.h>

#include <string>

#include "sql/KTblExpr.h"
#include "sql/MemoryRows.h"

namespace {

using namespace kelo;

std::string Conjuncts(int n) {
    std::string sql = "a = 0";
    for (int i = 1; i < n; ++i) {
        const std::string k = std::to_string(i);
        if (i % 3 == 0) sql += " AND s LIKE 'x" + k + "%'";
        else if (i % 3 == 1) sql += " OR a BETWEEN " + k + " AND 9";
        else sql += " AND (a + " + k + " * 2) <> 1";
    }
    return sql;
}

std::string InList(int n) {
    std::string sql = "a IN (0";
    for (int i = 1; i < n; ++i) sql += ", " + std::to_string(i);
    return sql + ")";
}

std::string Nested(int n) { return std::string(n, '(') + "a = 1" + std::string(n, ')'); }

void Parse(benchmark::State& state, std::string (*make)(int)) {
    const std::string sql = make(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TKeloLexer lex(sql);
        lex.GetNextCommand();
        TKTblExpression e(&lex);
        e.ParseSearchExpression();
        benchmark::DoNotOptimize(e.Root());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
    state.SetComplexityN(state.range(0));
}

void BM_ParseConjuncts(benchmark::State& state) { Parse(state, Conjuncts); }
void BM_ParseInList(benchmark::State& state) { Parse(state, InList); }
void BM_ParseNested(benchmark::State& state) { Parse(state, Nested); }
BENCHMARK(BM_ParseConjuncts)->RangeMultiplier(4)->Range(16, 4096)->Complexity();
BENCHMARK(BM_ParseInList)->RangeMultiplier(4)->Range(16, 16384)->Complexity();
BENCHMARK(BM_ParseNested)->DenseRange(25, 175, 50)->Complexity();

void BM_EvaluateWhere(benchmark::State& state) {
    TKeloLexer lex("id BETWEEN 10 AND 100 AND name LIKE 'Sm%' AND price * 1.2 > 50 AND UPPER(name) <> 'JONES'");
    lex.GetNextCommand();
    TKTblExpression e(&lex);
    e.ParseSearchExpression();
    // One row of three fields, the condition evaluated again and again.
    MemoryRows row("t", {{"id", ftInteger}, {"name", ftString, 20}, {"price", ftFloat}});
    row.rows.emplace_back(3);
    row.rows[0][0].SetInteger(42);
    row.rows[0][1].SetString("Smith");
    row.rows[0][2].SetFloat(99.5);
    e.AssignAO(&row);
    for (auto _ : state) benchmark::DoNotOptimize(e.GetDataValue(nullptr).IsNull());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateWhere);

}  // namespace

BENCHMARK_MAIN();
