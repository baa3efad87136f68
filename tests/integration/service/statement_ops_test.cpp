// Execute, Query, Fetch, EndQuery and QueryRows end to end: the exact
// answers, the session's cursor through every sequence of the cursor
// operations, the configured row limit, and queries that fail midway.
#include <gtest/gtest.h>

#include "integration/service/service_fixture.hpp"

namespace quorvel::service_test {
namespace {

using testing::Answer;
using testing::ParseAnswer;
using testing::QueryReply;
using testing::QueryRowsReply;
using testing::ResultReply;
using testing::Row;

// Runs statements through logged-in sessions and compares the replies with what the test's own
// handle reports for the same database. Expected error texts come from QueryError, which runs the
// same bad statement outside the server, so the cases do not depend on one database's wording.
// Cursor behaviour is written down as lists of steps that RunSteps plays in order, and Values
// shows which changes really arrived. A server has to be started before LoggedIn(), which takes
// the first one when it is given none.
class StatementOps : public ServiceTestP {};

TEST_P(StatementOps, ExecuteAnswers) {
  std::string table = Table("exec", "n INTEGER, s VARCHAR(100)");
  ASSERT_TRUE(StartServer());
  auto client = LoggedIn();
  // The order matters: the UPDATE needs the row that the INSERT wrote. Afterwards the table holds
  // (1, 'one') and (2, 'zwei').
  for (std::string sql : {"INSERT INTO " + table + " (n, s) VALUES (1, 'one'), (2, 'two')",
                          "UPDATE " + table + " SET s = 'zwei' WHERE n = 2",
                          "DELETE FROM " + table + " WHERE n = 7",  // affects no row: still a success
                          "SELECT n FROM " + table}) {                // its rows are dropped
    EXPECT_EQ(client->Execute(sql), ResultReply("Execute", true)) << sql;
  }
  // The database's message, unchanged; the session goes on working.
  for (std::string bad : {std::string("SELEKT 1"), "INSERT INTO " + table + "_missing (n) VALUES (1)"}) {
    std::string error = QueryError(bad);
    // An empty expected text would make the comparison below prove nothing about the message.
    ASSERT_FALSE(error.empty());
    EXPECT_EQ(client->Execute(bad), ResultReply("Execute", false, error)) << bad;
  }
  EXPECT_EQ(client->Execute("DELETE FROM " + table + " WHERE n = 1"), ResultReply("Execute", true));
  // Read from outside the session: each Execute took effect without a transaction around it. Row 1
  // went with the last DELETE, row 2 carries the updated text.
  EXPECT_EQ(Values("SELECT n, s FROM " + table), (std::vector<std::vector<std::string>>{{"2", "zwei"}}));
}

// The cursor state table: every sequence runs in a fresh session and every
// reply is compared whole.
TEST_P(StatementOps, CursorSequences) {
  std::string table = NumberTable("cursor", 3);
  ASSERT_TRUE(StartServer());
  const std::string all = "SELECT n, s FROM " + table + " ORDER BY n";
  const std::string one = "SELECT n, s FROM " + table + " WHERE n = 2";
  const std::string none = "SELECT n, s FROM " + table + " WHERE n > 100";
  // The order is chosen to tell cursors apart. After `all` the next Fetch gives row 2, after this
  // query it gives row 1, so the reply shows which query the cursor belongs to.
  const std::string other = "SELECT n, s FROM " + table + " WHERE n <> 2 ORDER BY n DESC";  // rows 3, 1
  const std::string bad = "SELECT n, s FROM " + table + "_missing";
  const std::string badReply = QueryReply("Query", false, QueryError(bad), Row{});

  // Query delivers the first row itself, so three rows take one Query and two Fetches, and one
  // more Fetch to learn of the end. A new query replaces the session's cursor only when it finds a
  // row; one that fails or finds nothing leaves the old cursor where it was. A cursor at its end
  // and no cursor at all are different states: the first answers FetchEnd, the second FetchFault,
  // and EndQuery leads from the first to the second. The UPDATE with n = 0 matches no row and so
  // cannot change what a cursor reads.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } scenarios[] = {
      {"fetch to the end; the end stays the end",
       {{Op::kQuery, all, QueryRow(1)},
        {Op::kFetch, "", FetchRow(2)},
        {Op::kFetch, "", FetchRow(3)},
        {Op::kFetch, "", FetchEnd()},
        {Op::kFetch, "", FetchEnd()}}},
      {"a one-row query needs one more Fetch",
       {{Op::kQuery, one, QueryRow(2)}, {Op::kFetch, "", FetchEnd()}, {Op::kFetch, "", FetchEnd()}}},
      {"a query without rows opens no cursor",
       {{Op::kQuery, none, QueryNoRow()}, {Op::kFetch, "", FetchFault()}}},
      {"Query A, Query B without rows: Fetch reads A's second row",
       {{Op::kQuery, all, QueryRow(1)}, {Op::kQuery, none, QueryNoRow()}, {Op::kFetch, "", FetchRow(2)}}},
      {"Query A, a failing Query: Fetch reads A's second row",
       {{Op::kQuery, all, QueryRow(1)}, {Op::kQuery, bad, badReply}, {Op::kFetch, "", FetchRow(2)}}},
      {"Query A, Query B: Fetch reads B's second row and A never again",
       {{Op::kQuery, all, QueryRow(1)},
        {Op::kQuery, other, QueryRow(3)},
        {Op::kFetch, "", FetchRow(1)},
        {Op::kFetch, "", FetchEnd()}}},
      {"a cursor at its end stays there after a query without rows",
       {{Op::kQuery, one, QueryRow(2)},
        {Op::kFetch, "", FetchEnd()},
        {Op::kQuery, none, QueryNoRow()},
        {Op::kFetch, "", FetchEnd()}}},
      {"EndQuery closes an open cursor",
       {{Op::kQuery, all, QueryRow(1)},
        {Op::kEndQuery, "", Done("EndQuery")},
        {Op::kFetch, "", FetchFault()},
        {Op::kEndQuery, "", Done("EndQuery")},
        {Op::kQuery, all, QueryRow(1)},
        {Op::kFetch, "", FetchRow(2)}}},
      {"EndQuery closes a cursor at its end",
       {{Op::kQuery, one, QueryRow(2)},
        {Op::kFetch, "", FetchEnd()},
        {Op::kEndQuery, "", Done("EndQuery")},
        {Op::kFetch, "", FetchFault()}}},
      {"Fetch in a fresh session is a fault and the session keeps working",
       {{Op::kFetch, "", FetchFault()},
        {Op::kFetch, "", FetchFault()},
        {Op::kEndQuery, "", Done("EndQuery")},
        {Op::kExecute, "UPDATE " + table + " SET s = s WHERE n = 0", Done("Execute")},
        {Op::kQuery, all, QueryRow(1)},
        {Op::kFetch, "", FetchRow(2)}}},
      {"Execute and QueryRows leave the cursor alone",
       {{Op::kQuery, all, QueryRow(1)},
        {Op::kExecute, "UPDATE " + table + " SET s = s WHERE n = 0", Done("Execute")},
        {Op::kQueryRows, one, QueryRowsReply(true, "", std::vector<Row>{NumberRow(2)})},
        {Op::kFetch, "", FetchRow(2)},
        {Op::kQueryRows, bad, QueryRowsReply(false, QueryError(bad), std::vector<Row>{})},
        {Op::kFetch, "", FetchRow(3)},
        {Op::kFetch, "", FetchEnd()}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    auto client = LoggedIn();
    RunSteps(*client, scenario.steps);
    // Several scenarios get here with rows still unread, so Logout must also succeed with an open
    // cursor.
    EXPECT_EQ(client->Logout(), Done("Logout"));
  }
}

TEST_P(StatementOps, RowsAndValuesOnTheWire) {
  std::string table = Table("memo", "id INTEGER, note VARCHAR(100)");
  Exec("INSERT INTO " + table +
       " (id, note) VALUES (1, 'Smith & Sons'), (2, NULL), (3, ''), (4, 'it''s <b>\"q\"</b>'), "
       "(5, 'two\nlines\tand a tab')");
  ASSERT_TRUE(StartServer());
  auto client = LoggedIn();
  const std::string sql = "SELECT id, note FROM " + table + " ORDER BY id";
  // The names are upper case although the table was created with lower-case ones, because Config()
  // asks for upper-case columns.
  const std::vector<Row> rows = {
      {{"ID", "1"}, {"NOTE", "Smith & Sons"}},
      {{"ID", "2"}, {"NOTE", ""}},  // NULL and the empty text both leave out <value>
      {{"ID", "3"}, {"NOTE", ""}},
      {{"ID", "4"}, {"NOTE", "it's <b>\"q\"</b>"}},
      {{"ID", "5"}, {"NOTE", "two\nlines\tand a tab"}},
  };
  // The request's maxRows plays no part: the configured limit is 0.
  EXPECT_EQ(client->QueryRows(sql, 1), QueryRowsReply(true, "", rows));
  // Finding nothing and failing both return an empty list; only the result flag and the error text
  // tell them apart.
  EXPECT_EQ(client->QueryRows("SELECT id, note FROM " + table + " WHERE id > 100"),
            QueryRowsReply(true, "", std::vector<Row>{}));
  const std::string bad = "SELECT nothing FROM " + table;
  EXPECT_EQ(client->QueryRows(bad), QueryRowsReply(false, QueryError(bad), std::vector<Row>{}));

  EXPECT_EQ(client->Query(sql), QueryReply("Query", true, "", rows[0]));
  // The cursor path must give the same values as QueryRows: rows[0] came with the Query, rows[1]
  // to rows[4] come with four Fetches.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(client->Fetch(), QueryReply("Fetch", true, "", rows[i]));
  EXPECT_EQ(client->Fetch(), FetchEnd());
  EXPECT_EQ(client->Query(bad), QueryReply("Query", false, QueryError(bad), Row{}));

  // UTF-8 names and values pass unchanged; a control character becomes U+FFFD.
  std::string control = family() == Family::kPostgres ? "CHR(1)" : "CHAR(1)";
  // MariaDB by default reads || as a logical OR, so the text has to be joined with CONCAT there.
  std::string joined = family() == Family::kMysql ? "CONCAT('a', " + control + ", 'b')" : "'a' || " + control + " || 'b'";
  // Backticks, because MariaDB by default takes double quotes for a string and not for a name.
  std::string quoted = family() == Family::kMysql ? "`Größe`" : "\"Größe\"";
  // Upper-casing reaches beyond ASCII: ö becomes Ö, while ß has no single upper-case letter in the
  // usual mapping and stays. The bytes EF BF BD are U+FFFD in UTF-8. The literal is split before
  // "b" because b is a hex digit and would otherwise be read as part of the \xBD escape.
  EXPECT_EQ(client->QueryRows("SELECT 'héllo wörld' AS " + quoted + ", " + joined + " AS ctl"),
            QueryRowsReply(true, "", std::vector<Row>{{{"GRÖßE", "héllo wörld"}, {"CTL", "a\xEF\xBF\xBD" "b"}}}));

  // A statement without a result set, sent as a query, runs and finds no row.
  EXPECT_EQ(client->Query("UPDATE " + table + " SET note = 'updated' WHERE id = 1"), QueryNoRow());
  EXPECT_EQ(client->QueryRows("DELETE FROM " + table + " WHERE id = 2"), QueryRowsReply(true, "", std::vector<Row>{}));
  // Of the ids 1 and 2 only the first is left, with its new text: both statements sent as queries
  // were carried out and are visible outside the session.
  EXPECT_EQ(Values("SELECT id, note FROM " + table + " WHERE id < 3"), (std::vector<std::vector<std::string>>{{"1", "updated"}}));
}

TEST_P(StatementOps, QueryRowsTakesItsLimitFromTheConfiguration) {
  std::string table = NumberTable("limit", 5);
  testing::ServiceConfig limited = Config();
  limited.maxRows = 3;
  // Gives the limited server lower-case column names as well, so its replies also differ from the
  // other server's in form and need their own expected rows.
  limited.lowerCaseColumn = true;
  auto* unlimitedServer = StartServer();
  auto* limitedServer = StartServer(limited);
  ASSERT_TRUE(unlimitedServer && limitedServer);
  // Each client names its server; without the argument both would talk to the one started first.
  auto unlimited = LoggedIn(unlimitedServer);
  auto client = LoggedIn(limitedServer);
  const std::string sql = "SELECT n, s FROM " + table + " ORDER BY n";

  auto lower = [](int n) { return Row{{"n", std::to_string(n)}, {"s", "s" + std::to_string(n)}}; };
  const std::vector<Row> three = {lower(1), lower(2), lower(3)};
  // Values below, equal to and above the row count, zero and a negative one. Asking for 1 still
  // gives 5 rows without a limit, and asking for 100 still gives 3 with it.
  for (int requested : {1, 0, 5, 100, -1}) {
    SCOPED_TRACE("maxRows " + std::to_string(requested));
    EXPECT_EQ(unlimited->QueryRows(sql, requested), QueryRowsReply(true, "", NumberRows(1, 5)));
    EXPECT_EQ(client->QueryRows(sql, requested), QueryRowsReply(true, "", three));
  }
  // The limit stops reading before a failure further on.
  Answer midway = ParseAnswer(client->QueryRows(MidwayFailure(family())));
  EXPECT_TRUE(midway.result) << midway.error;
  // A reply without a row list counts as 0 and fails the comparison instead of being dereferenced.
  EXPECT_EQ(midway.rows ? midway.rows->size() : 0u, 3u);
  // Query and Fetch are not limited.
  EXPECT_EQ(client->Query(sql), QueryReply("Query", true, "", lower(1)));
  // Reads all five rows, two more than the configured limit of 3.
  for (int n = 2; n <= 5; ++n) EXPECT_EQ(client->Fetch(), QueryReply("Fetch", true, "", lower(n)));
  EXPECT_EQ(client->Fetch(), FetchEnd());
}

// A query that the database fails at row 500 is reported as the error it
// is, never as a short result.
TEST_P(StatementOps, QueryFailingMidwayIsAnError) {
  const std::string sql = MidwayFailure(family());
  const std::string error = QueryError(sql);
  ASSERT_FALSE(error.empty());
  ASSERT_TRUE(StartServer());
  auto client = LoggedIn();

  // The 499 rows read before the failure are not handed out: the list is empty and the error
  // stands alone.
  EXPECT_EQ(client->QueryRows(sql), QueryRowsReply(false, error, std::vector<Row>{}));

  Answer first = ParseAnswer(client->Query(sql));
  ASSERT_TRUE(first.result) << first.error;
  ASSERT_TRUE(first.row && !first.row->empty());
  // Only the first column is compared, as N alone gives the position in the result.
  EXPECT_EQ(first.row->front(), (std::pair<std::string, std::string>("N", "1")));
  int n = 2;
  // Query gave row 1, so this loop makes 498 Fetches for rows 2 to 499 and the next Fetch meets
  // the failing row. The checks inside are ASSERTs, so the first wrong row ends the test instead
  // of causing hundreds of further failures.
  for (; n < 500; ++n) {
    Answer next = ParseAnswer(client->Fetch());
    ASSERT_TRUE(next.result) << "row " << n << ": " << next.error;
    ASSERT_TRUE(next.row && !next.row->empty());
    ASSERT_EQ(next.row->front().second, std::to_string(n));
  }
  EXPECT_EQ(client->Fetch(), QueryReply("Fetch", false, error, Row{})) << "row 500";
  EXPECT_EQ(client->Fetch(), FetchEnd()) << "the failed cursor is at its end";
  // The failure belongs to the query, not to the session, which can still run another one.
  EXPECT_EQ(client->QueryRows("SELECT 1 AS one"), QueryRowsReply(true, "", std::vector<Row>{{{"ONE", "1"}}}));
}

INSTANTIATE_TEST_SUITE_P(Databases, StatementOps, ::testing::ValuesIn(AllDatabases()), DatabaseName);

}  // namespace
}  // namespace quorvel::service_test
