// The operations table the grants are made from: its rows split into cells as Markdown splits
// them ("\|" stays inside its cell), and the shell's own table naming each operation its
// families provide exactly once, every row with as many cells as its table's heading.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/internal/operation.hpp"
#include "shell/operations.hpp"

namespace {

using shell::detail::read_operations_table;
using shell::detail::table_cells;
using Sets = std::set<std::string, std::less<>>;

TEST(OperationsTable, AnEscapedBarStaysInItsCell) {
  EXPECT_EQ(table_cells(R"(| `a\|b` | x | `c\|d` and `e` | main child |)"),
            (std::vector<std::string>{R"( `a|b` )", " x ", R"( `c|d` and `e` )", " main child "}));
  const auto rows = read_operations_table(
      "Pages call `app|name`.\n"
      "| Operation | Arguments | Result | Errors | Granted to |\n"
      "|---|---|---|---|---|\n"
      R"(| `app\|name` | none | text | `x\|y` | main child |)"
      "\n"
      R"(| `window\|hide` | none | | | overlay |)");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "app|name");
  EXPECT_EQ(rows[0].sets, (Sets{"main", "child"}));
  EXPECT_EQ(rows[1].name, "window|hide");
  EXPECT_EQ(rows[1].sets, (Sets{"overlay"}));
}

TEST(OperationsTable, TheShellsTableNamesEveryOperationOnceAndNoCellComesApart) {
  const char* source = std::getenv("TOVRANE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream file(std::filesystem::path(source) / "shell/operations/OPERATIONS.md");
  ASSERT_TRUE(file);
  // The file holds more than one table: each row has as many cells as its own table's heading (a
  // "|" left unescaped inside a cell splits its row in any Markdown renderer), and the operations
  // table has five.
  std::string line;
  std::size_t heading_cells = 0;
  bool in_operations = false;
  std::size_t operation_rows = 0;
  while (std::getline(file, line)) {
    if (!line.starts_with('|')) {
      heading_cells = 0;
      continue;
    }
    const auto cells = table_cells(line).size();
    if (heading_cells == 0) {
      heading_cells = cells;
      in_operations = line.starts_with("| Operation |");
      if (in_operations) {
        EXPECT_EQ(cells, 5u) << line;
      }
    }
    EXPECT_EQ(cells, heading_cells) << line;
    if (in_operations) ++operation_rows;
  }
  auto documented = shell::documented_operations();
  EXPECT_EQ(operation_rows, documented.size() + 2);  // the heading and the separator
  std::sort(documented.begin(), documented.end());
  EXPECT_EQ(std::adjacent_find(documented.begin(), documented.end()), documented.end());
  // Every operation a family provides is in the table (a row whose cells came apart would lose it).
  auto implemented = shell::detail::implemented_operations();
  std::sort(implemented.begin(), implemented.end());
  EXPECT_TRUE(std::includes(documented.begin(), documented.end(), implemented.begin(), implemented.end()));
}

}  // namespace
