/*
 * Drives an R7DocumentServer over HTTP and checks its answers as a client sees them. The fixture
 * fills a temporary folder, Start serves it, and helpers log in, list a folder and ask for a
 * download link, which a test then fetches. The token from the login goes into the Authorization
 * header of listings and link requests. Ids come from R7DocumentServer::IdOf, so a test can name
 * an entry without listing it first. SetFaults changes the answers of a running server, and
 * Requests shows what it received.
 */
#include "tests/fakes/r7_document_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/config/testing/temp_dir.h"
#include "platform/http/client.h"
#include "platform/io/reader.h"

namespace fakes {
namespace {

using namespace std::chrono_literals;
using platform::http::Client;

using platform::http::Response;
namespace json = platform::json;

// The records a document-server client decodes.
struct Token {
  std::string token;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("token", &Token::token));
  }
};
struct LoginAnswer {
  Token response;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("response", &LoginAnswer::response));
  }
};
// The extension key is spelled fileExst, and its value keeps the dot and the case of the name:
// data.XLSX gives .XLSX.
struct FileRec {
  std::uint64_t id = 0, parentId = 0;
  std::string title, fileExst;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &FileRec::id), json::Field("title", &FileRec::title),
                           json::Field("parentId", &FileRec::parentId),
                           json::Field("fileExst", &FileRec::fileExst));
  }
};
struct FolderRec {
  std::uint64_t id = 0, parentId = 0;
  std::string title;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &FolderRec::id),
                           json::Field("title", &FolderRec::title),
                           json::Field("parentId", &FolderRec::parentId));
  }
};
// The total counts folders and files together before paging, so a page of three entries out of
// five still says 5.
struct ListResp {
  std::vector<FileRec> files;
  std::vector<FolderRec> folders;
  std::int64_t total = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("files", &ListResp::files),
                           json::Field("folders", &ListResp::folders),
                           json::Field("total", &ListResp::total));
  }
};
struct ListAnswer {
  ListResp response;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("response", &ListAnswer::response));
  }
};
struct LinkAnswer {
  std::string response;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("response", &LinkAnswer::response));
  }
};
struct Auth {
  std::string userName, password;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("userName", &Auth::userName),
                           json::Field("password", &Auth::password));
  }
};

const std::string kReportName = "Отчёт 2024.csv";
const std::string kReport = "a;b\n1;2\n";

// Works for both record types, as each has a title. The order is kept, so the comparisons below
// check sorting too.
std::vector<std::string> Titles(const auto& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.title);
  return out;
}

class R7FakeTest : public ::testing::Test {
 protected:
  // The root gets five listed entries, two folders and three files. The name with a leading dot
  // must stay out of the listing and its total, and old.txt belongs to the listing of its own
  // folder, not of the root.
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(dir_.path()) / "Архив");
    fs::create_directories(fs::path(dir_.path()) / "b-folder");
    dir_.Write(kReportName, kReport);
    // 4 + 200000 bytes make the 200004 that the download checks expect.
    dir_.Write("data.XLSX", std::string("PK\x03\x04", 4) + std::string(200000, 'x'));
    dir_.Write("notes.docx", "docx");
    dir_.Write(".hidden", "not served");
    dir_.Write("Архив/old.txt", "old");
  }

  // Must come first in a test: the helpers build their URLs from base_, which is empty until then.
  // ASSERT_TRUE needs a function returning void, and it ends this function, not the test that
  // called it.
  void Start(std::string base_path = "") {
    server_ = std::make_unique<R7DocumentServer>(R7DocumentServerOptions{
        .root = dir_.path(), .login = "ivan", .password = "pw", .base_path = std::move(base_path)});
    auto port = server_->Start();
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    base_ = server_->base_url();
  }

  // The user name is fixed, so a refused login is made through the password. The query is appended
  // as it stands and must bring its own question mark.
  platform::Result<Response> Login(std::string password, LoginAnswer* answer,
                                   std::string query = "") {
    return client_.R()
        .SetBody(Auth{"ivan", std::move(password)})
        .SetResult(answer)
        .Post(base_ + "/api/2.0/authentication" + query);
  }
  // Expects a plain 201, so a fault that changes the login status must be off here. EXPECT is used
  // because the ASSERT macros do not compile in a function that returns a value.
  std::string Token() {
    LoginAnswer answer;
    auto resp = Login("pw", &answer);
    EXPECT_TRUE(resp.has_value() && resp->status_code == 201);
    return answer.response.token;
  }
  // The folder is "@common" for the root, or a folder id in decimal. An HTTP error status still
  // comes back as a Response; an answer that does not decode makes the Result an error.
  platform::Result<Response> List(const std::string& token, const std::string& folder,
                                  ListAnswer* answer, std::string query = "") {
    return client_.R()
        .SetHeader("Authorization", token)
        .SetResult(answer)
        .Get(base_ + "/api/2.0/files/" + folder + query);
  }
  platform::Result<Response> Link(const std::string& token, std::uint64_t id, LinkAnswer* answer) {
    return client_.R()
        .SetHeader("Authorization", token)
        .SetResult(answer)
        .Get(base_ + "/api/2.0/files/file/" + std::to_string(id) + "/presigneduri");
  }
  // Works out the id from the path relative to the root, so no listing is needed first. It expects
  // 200, so link faults must be off.
  std::string LinkOf(const std::string& token, std::string_view rel) {
    LinkAnswer answer;
    auto resp = Link(token, R7DocumentServer::IdOf(rel), &answer);
    EXPECT_TRUE(resp.has_value() && resp->status_code == 200);
    return answer.response;
  }

  // Members are destroyed in reverse order: the client goes first, then the server, and last the
  // folder that the server reads from.
  platform::config::testing::TempDir dir_;
  std::unique_ptr<R7DocumentServer> server_;
  std::string base_;
  Client client_;
};

TEST_F(R7FakeTest, LoginListLinkAndDownload) {
  Start();
  LoginAnswer login;
  auto resp = Login("pw", &login);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 201);
  ASSERT_EQ(server_->Tokens().size(), 1u);
  const std::string token = login.response.token;
  EXPECT_EQ(token, server_->Tokens()[0]);

  ListAnswer root;
  resp = List(token, "@common", &root);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 200);
  // UTF-8 Cyrillic letters begin with bytes above ASCII, so b-folder sorts before Архив. The total
  // of 5 is the sum of both lists, 2 + 3.
  EXPECT_EQ(Titles(root.response.folders), (std::vector<std::string>{"b-folder", "Архив"}));
  EXPECT_EQ(Titles(root.response.files),
            (std::vector<std::string>{"data.XLSX", "notes.docx", kReportName}));
  EXPECT_EQ(root.response.total, 5);
  EXPECT_EQ(root.response.files[0].id, R7DocumentServer::IdOf("data.XLSX"));
  EXPECT_EQ(root.response.files[0].fileExst, ".XLSX");
  EXPECT_EQ(root.response.files[0].parentId, R7DocumentServer::IdOf(""));

  const std::uint64_t archive = R7DocumentServer::IdOf("Архив");
  ASSERT_EQ(root.response.folders[1].id, archive);
  ListAnswer sub;
  ASSERT_TRUE(List(token, std::to_string(archive), &sub).has_value());
  EXPECT_EQ(Titles(sub.response.files), (std::vector<std::string>{"old.txt"}));
  EXPECT_EQ(sub.response.files[0].parentId, archive);

  const std::string link = LinkOf(token, kReportName);
  EXPECT_TRUE(link.starts_with(base_ + "/filehandler.ashx?")) << link;
  resp = client_.R().SetHeader("Authorization", token).SetDoNotParseResponse(true).Get(link);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
  // The plain filename has one underscore for each of the five Cyrillic letters, not one per byte.
  // The filename* form carries their UTF-8 bytes percent-encoded, two per letter, and the space as
  // %20.
  EXPECT_EQ(resp->headers.Get("Content-Disposition"),
            "attachment; filename=\"_____ 2024.csv\"; "
            "filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82%202024.csv");
  EXPECT_EQ(resp->content_length, static_cast<std::int64_t>(kReport.size()));
  EXPECT_EQ(*platform::io::ReadAll(platform::Background(), *resp->body), kReport);

  // A large file streams with its length declared.
  resp = client_.R().SetHeader("Authorization", token).Get(LinkOf(token, "data.XLSX"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->content_length, 200004);
  EXPECT_EQ(platform::io::ReadAll(platform::Background(), *resp->body)->size(), 200004u);

  // Logins are left out, as they are sent before there is a token.
  for (R7Call call : {R7Call::kList, R7Call::kLink, R7Call::kDownload}) {
    for (const auto& r : server_->Requests(call)) EXPECT_EQ(r.headers.Get("Authorization"), token);
  }
  auto logins = server_->Requests(R7Call::kLogin);
  ASSERT_EQ(logins.size(), 1u);
  // Compares the raw body, so the names, order and spacing of the JSON written from Auth matter
  // here.
  EXPECT_EQ(logins[0].body, R"({"userName":"ivan","password":"pw"})");
}

TEST_F(R7FakeTest, ListingPagesSortsAndChecksItsInput) {
  Start();
  const std::string token = Token();
  ListAnswer page;
  // In descending order the entries are Архив, b-folder, the report, notes.docx, data.XLSX.
  // Skipping one and taking three leaves one folder and two files, so paging treats folders and
  // files as one sequence with folders first.
  auto resp =
      List(token, "@common", &page, "?startIndex=1&count=3&sortBy=title&sortOrder=descending");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(Titles(page.response.folders), (std::vector<std::string>{"b-folder"}));
  EXPECT_EQ(Titles(page.response.files), (std::vector<std::string>{kReportName, "notes.docx"}));
  EXPECT_EQ(page.response.total, 5);
  // Token makes no listing, so the one recorded call is the page above. Query answers nullopt for
  // a parameter that was not sent.
  auto recorded = server_->Requests(R7Call::kList);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Query("startIndex"), "1");
  EXPECT_EQ(recorded[0].Query("sortOrder"), "descending");
  EXPECT_EQ(recorded[0].Query("search"), std::nullopt);

  struct Case {
    std::string name, token, folder, query;
    int status;
  };
  // Each row spoils one thing and leaves the rest valid, so a wrong status points at one check.
  // The id in the last row exists but belongs to a file.
  const Case cases[] = {
      {"count not a number", token, "@common", "?count=ten", 400},
      {"no token", "", "@common", "", 401},
      {"unknown token", "forged", "@common", "", 401},
      {"unknown folder", token, "12345", "", 404},
      {"a file is no folder", token, std::to_string(R7DocumentServer::IdOf("notes.docx")), "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListAnswer answer;
    auto r = List(c.token, c.folder, &answer, c.query);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status_code, c.status);
  }
}

TEST_F(R7FakeTest, FaultsChangeTheAnswers) {
  Start();
  LoginAnswer login;
  // A wrong password needs no fault.
  auto resp = Login("wrong", &login);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, "401 Unauthorized");

  // The forced status replaces the code alone: the answer still carries a token.
  server_->SetFaults({.login = {.status = 200}});
  resp = Login("pw", &login);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_FALSE(login.response.token.empty());

  // SetFaults takes a whole R7Faults with the unnamed members at their defaults, so the forced 200
  // is gone and the status is 201 again.
  server_->SetFaults({.login_without_token = true});
  LoginAnswer empty;
  resp = Login("pw", &empty);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_EQ(empty.response.token, "");

  // Token expects a normal login, so the old faults go off before it runs and the new ones are set
  // after it.
  server_->SetFaults({});
  const std::string token = Token();
  server_->SetFaults(
      {.list = {.status = 500}, .link = {.status = 403}, .download = {.status = 404}});
  ListAnswer list;
  EXPECT_EQ(List(token, "@common", &list)->status_code, 500);
  LinkAnswer link;
  EXPECT_EQ(Link(token, R7DocumentServer::IdOf(kReportName), &link)->status_code, 403);

  server_->SetFaults({.broken_json = true});
  EXPECT_FALSE(List(token, "@common", &list).has_value());  // the answer does not decode

  // Both faults concern the download, so LinkOf still works under them. The download sends no
  // Authorization header: the link alone is enough. With no declared length the client reports -1,
  // yet the body arrives whole.
  server_->SetFaults({.omit_content_disposition = true, .omit_content_length = true});
  resp = client_.R().Get(LinkOf(token, "data.XLSX"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_FALSE(resp->headers.Has("Content-Disposition"));
  EXPECT_EQ(resp->content_length, -1);
  EXPECT_EQ(platform::io::ReadAll(platform::Background(), *resp->body)->size(), 200004u);

  // The link is requested once and used under changing faults: it gives 404 while the fault is on,
  // and with the fault off an added character gives 403.
  const std::string report_link = LinkOf(token, kReportName);
  server_->SetFaults({.download = {.status = 404}});
  EXPECT_EQ(client_.R().Get(report_link)->status_code, 404);
  server_->SetFaults({});
  EXPECT_EQ(client_.R().Get(report_link + "x")->status_code, 403);  // a tampered link
}

// A generated file is listed in the root and served byte for byte as its
// pattern says; a cut download ends short of its declared length with a
// transport failure.
TEST_F(R7FakeTest, GeneratedFilesAndCutDownloads) {
  Start();
  // A pattern longer than a download piece, so pieces split it.
  const std::string repeat = std::string(70000, 'r') + "\n";
  // The file has 4 + 3 * 70001 = 210007 bytes.
  server_->AddGeneratedFile({.title = "made.csv", .head = "h;x\n", .repeat = repeat, .count = 3});
  // Takes the title of a file on disk: the listing below has that title once, and the download
  // gives this content. With a count of 0 the content is the head alone.
  server_->AddGeneratedFile({.title = kReportName, .head = "hidden", .repeat = "", .count = 0});
  const std::string token = Token();
  ListAnswer root;
  ASSERT_TRUE(List(token, "@common", &root).has_value());
  EXPECT_EQ(Titles(root.response.files),
            (std::vector<std::string>{"data.XLSX", "made.csv", "notes.docx", kReportName}));

  auto resp = client_.R().SetDoNotParseResponse(true).Get(LinkOf(token, "made.csv"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->content_length, static_cast<std::int64_t>(4 + 3 * repeat.size()));
  EXPECT_EQ(*platform::io::ReadAll(platform::Background(), *resp->body),
            "h;x\n" + repeat + repeat + repeat);
  resp = client_.R().Get(LinkOf(token, kReportName));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(*platform::io::ReadAll(platform::Background(), *resp->body), "hidden");

  // The cuts fall right after the response header, shortly after the head, and at 70000, five
  // bytes before the first repetition ends at 4 + 70001 = 70005.
  for (std::int64_t cut : {0, 100, 70000}) {
    SCOPED_TRACE(cut);
    server_->SetFaults({.cut_download_after = cut});
    // The failure comes with the header part when nothing followed it.
    resp = client_.R().SetDoNotParseResponse(true).Get(LinkOf(token, "made.csv"));
    // The error may come from Get or from reading the body, so either one lands in failure. If
    // neither fails, the text check below does.
    platform::Error failure = resp.has_value() ? platform::Error() : resp.error();
    if (resp) {
      auto bytes = platform::io::ReadAll(platform::Background(), *resp->body);
      if (!bytes) failure = bytes.error();
    }
    EXPECT_NE(failure.Text().find("transfer closed with"), std::string::npos) << failure.Text();
    // A cut is not an HTTP error: the status was already sent when the connection ended.
    if (resp) EXPECT_EQ(resp->status_code, 200);
  }
  // Sent whole again once the fault is off.
  server_->SetFaults({});
  resp = client_.R().Get(LinkOf(token, "made.csv"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(platform::io::ReadAll(platform::Background(), *resp->body)->size(), 4 + 3 * repeat.size());
}

TEST_F(R7FakeTest, HungCallEndsWithTheCallersContext) {
  Start();
  server_->SetFaults({.login = {.hang = true}});
  // The server gives no answer, so the deadline has to end the call, and the error must say so.
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 200ms);
  auto resp = client_.R()
                  .SetContext(ctx)
                  .SetBody(Auth{"ivan", "pw"})
                  .Post(base_ + "/api/2.0/authentication");
  cancel();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(platform::Is(resp.error(), platform::ErrDeadlineExceeded)) << resp.error().Text();
  // A normal login afterwards shows that the hung call did not block the server.
  server_->SetFaults({});
  EXPECT_FALSE(Token().empty());
}

TEST_F(R7FakeTest, BasePathMountsEveryCall) {
  // The trailing slash is dropped from the base URL, so the helpers can append paths that begin
  // with one.
  Start("/office/");
  ASSERT_TRUE(base_.ends_with("/office")) << base_;
  LoginAnswer login;
  auto resp = Login("pw", &login, "?tenant=7");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_EQ(server_->Requests(R7Call::kLogin)[0].Query("tenant"), "7");
  const std::string link = LinkOf(login.response.token, kReportName);
  EXPECT_TRUE(link.starts_with(base_ + "/filehandler.ashx?")) << link;

  // Without the prefix nothing is there.
  std::string root = base_.substr(0, base_.size() - std::string_view("/office").size());
  resp = client_.R().SetBody(Auth{"ivan", "pw"}).Post(root + "/api/2.0/authentication");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status_code, 404);
  // A call outside the prefix is still recorded, as kOther.
  EXPECT_EQ(server_->Requests().back().call, R7Call::kOther);
}

}  // namespace
}  // namespace fakes
