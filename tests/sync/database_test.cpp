/*
 * Tests the database wrapper against SQLite through a fresh database file per test. DatabaseTest's
 * SetUp opens the file in a temporary folder and creates one table t, whose untyped column x keeps
 * each value's own storage class. The tests prepare statements, bind parameters, step through rows
 * and read typed columns. Errors are compared with the library's own message text.
 */
#include "src/sync/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/sync/temp_folder.h"

namespace velnor::sync {
namespace {

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open((folder_.path() / "t.db").string());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        db_.emplace(std::move(*opened));
        // Column x has no declared type, so a stored value keeps its kind (integer, text, real,
        // blob or NULL), while n has INTEGER affinity.
        ASSERT_TRUE(db_->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, x);"));
    }
    void TearDown() override {
        // The database is closed here, before the folder that holds its file is removed.
        db_.reset();
    }
    // value_sql is pasted as SQL text into both n and x, so insert("int", "42") runs INSERT INTO t
    // VALUES ('int', 42, 42).
    void insert(const char* key, const char* value_sql) {
        ASSERT_TRUE(db_->execute_batch(std::string("INSERT INTO t VALUES ('") + key + "', " + value_sql + ", " +
                                       value_sql + ")"));
    }

    test_support::TempFolder folder_{"velnor-db"};
    std::optional<Database> db_;
};

TEST_F(DatabaseTest, ColumnsReadOnlyTheirOwnKind) {
    struct Case {
        const char* key;
        const char* value_sql;
        bool int_ok;
        bool text_ok;
    };
    // A NULL reads as an absent value through both getters, text '7' is not taken as an integer,
    // and a real or a blob fails through both.
    const Case cases[] = {
        {"int", "42", true, false},    {"null", "NULL", true, true}, {"text", "'7'", false, true},
        {"real", "1.5", false, false}, {"blob", "x'00'", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        insert(c.key, c.value_sql);
        auto select = db_->prepare("SELECT x FROM t WHERE k = ?1");
        ASSERT_TRUE(select && select->bind_text(1, c.key));
        ASSERT_TRUE(select->step().value());
        EXPECT_EQ(select->column_optional_int64(0).has_value(), c.int_ok);
        EXPECT_EQ(select->column_optional_text(0).has_value(), c.text_ok);
    }
}

TEST_F(DatabaseTest, BindsStepsAndCountsChanges) {
    auto upsert = db_->prepare("INSERT INTO t (k, n) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET n = excluded.n");
    ASSERT_TRUE(upsert && upsert->bind_text(1, std::string("caf\xC3\xA9")) && upsert->bind_optional_int64(2, 5));
    // An insert yields no row, so step returns false, and changes counts the one row it inserted.
    EXPECT_EQ(upsert->step(), false);
    EXPECT_EQ(db_->changes(), 1);

    auto select = db_->prepare("SELECT n FROM t WHERE k = ?1");
    ASSERT_TRUE(select && select->bind_text(1, "caf\xC3\xA9"));
    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_optional_int64(0).value(), 5);
    EXPECT_EQ(select->step(), false);
}

TEST_F(DatabaseTest, ErrorsCarryTheLibrarysMessage) {
    EXPECT_EQ(db_->prepare("SELECT nope FROM t").error(), "no such column: nope");
    EXPECT_EQ(db_->execute_batch("CREATE TABLE t (a);").error(), "table t already exists");

    auto insert = db_->prepare("INSERT INTO t (k) VALUES (?1)");
    ASSERT_TRUE(insert && insert->bind_text(1, "dup"));
    ASSERT_TRUE(insert->step());
    auto again = db_->prepare("INSERT INTO t (k) VALUES (?1)");
    ASSERT_TRUE(again && again->bind_text(1, "dup"));
    EXPECT_EQ(again->step().error(), "UNIQUE constraint failed: t.k");
    // Index 9 is past the statement's only parameter, so binding fails.
    EXPECT_FALSE(again->bind_text(9, "out of range").has_value());
}

TEST(DatabaseOpen, FailsWithTheLibrarysMessage) {
    // The parent folders do not exist, so the file cannot be created.
    EXPECT_EQ(Database::open("/nonexistent-velnor/dir/x.db").error(), "unable to open database file");
}

}  // namespace
}  // namespace velnor::sync
