// The dataset check on what a dry run reports, without any service.
#include "bigquery/restriction.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vbq::bigquery {
namespace {

rest::JobStatistics Stats(std::vector<rest::TableReference> tables, std::string type = "SELECT") {
  rest::JobStatistics s;
  s.present = s.has_query = true;
  s.statement_type = std::move(type);
  s.referenced_tables = std::move(tables);
  return s;
}

constexpr char kOutside[] =
    "the query references table \"{}\", which is outside the projects accessible to this data source and not in its "
    "additional allowed datasets";
constexpr char kScripts[] =
    "multi-statement scripts, EXECUTE IMMEDIATE and procedure calls are not supported because this data source "
    "restricts which datasets can be queried; run each statement as a separate query";

TEST(CheckAllowedDatasets, RefusesWhatItCannotVerifyOrWhatReachesOutside) {
  const std::vector<std::string> projects = {"p1"};
  std::vector<rest::TableReference> many;
  for (int i = 0; i < 50; ++i) many.push_back({"p1", "d1", fmt::format("t{}", i)});
  std::vector<rest::TableReference> fewer(many.begin(), many.begin() + 48);
  fewer.push_back({"p2", "d3", "late"});  // the 49th is still checked

  struct Case {
    std::string name;
    std::optional<rest::JobStatistics> stats;
    std::vector<std::string> entries;
    std::string qualifying;
    std::string want;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"accessible project", Stats({{"p1", "d1", "t"}}), {"p2.d2"}, "p1", ""},
      {"allowed dataset of another project", Stats({{"p2", "d2", "t"}}), {"p2.d2"}, "p1", ""},
      {"other dataset of that project",
       Stats({{"p2", "d2", "t"}, {"p2", "d3", "t"}}),
       {"p2.d2"},
       "p1",
       fmt::format(kOutside, "p2.d3.t")},
      {"names compare exactly", Stats({{"P1", "d1", "t"}}), {}, "p1", fmt::format(kOutside, "P1.d1.t")},
      {"no table at all", Stats({}), {}, "", ""},
      {"bare entry takes the qualifying project",
       Stats({{"p0", "d2", "t"}, {"p2", "d2", "t"}}),
       {"d2"},
       "p0",
       fmt::format(kOutside, "p2.d2.t")},
      {"bare entry qualified to an allowed one", Stats({{"p0", "d2", "t"}}), {"d2"}, "p0", ""},
      {"bare entries without a project are ignored and named",
       Stats({{"p2", "d2", "t"}}),
       {"d2", "d4", "p3.x"},
       "",
       fmt::format(kOutside, "p2.d2.t") +
           " (the allowed dataset entries \"d2, d4\" were ignored because the data source has no default project "
           "to qualify them with; use the project.dataset form)"},
      {"no statistics",
       std::nullopt,
       {},
       "p1",
       "could not determine the tables referenced by the query: this data source restricts which datasets can be "
       "queried"},
      {"script", Stats({}, "SCRIPT"), {}, "p1", kScripts},
      {"procedure call", Stats({{"p1", "d1", "t"}}, "CALL"), {}, "p1", kScripts},
      {"execute immediate", Stats({}, "EXECUTE_IMMEDIATE"), {}, "p1", kScripts},
      {"fifty tables",
       Stats(many),
       {},
       "p1",
       "the query references too many tables (50 or more) to verify dataset access for this data source; split it "
       "into smaller queries that each reference fewer tables"},
      {"forty-nine tables checked one by one", Stats(fewer), {}, "p1", fmt::format(kOutside, "p2.d3.late")},
  };
  for (const auto& c : cases) {
    Error err = CheckAllowedDatasets(c.stats ? &*c.stats : nullptr, projects, c.entries, c.qualifying);
    EXPECT_EQ(std::string(err.message()), c.want) << c.name;
  }
}

TEST(CheckAllowedDatasets, ListingFailureIsNamedOnlyWhenTheCheckFails) {
  const Error listing = Error::New("search refused");
  EXPECT_TRUE(WithListingFailure(Error(), listing).ok());
  EXPECT_EQ(WithListingFailure(Error::New("outside"), listing).str(),
            "outside (could not list accessible projects: search refused)");
  EXPECT_EQ(WithListingFailure(Error::New("outside"), Error()).str(), "outside");
}

}  // namespace
}  // namespace vbq::bigquery
