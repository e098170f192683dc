/*
 * Feeds a zip entry to expat chunk by chunk and passes expat's events on to the subclass's hooks.
 * ParseSome runs the loop; the static thunks find their parser through expat's user data pointer.
 * Hooks steer the loop through two members: suspended_ makes the next ParseSome resume before it
 * reads more, and abort_ ends the parse for good and silences the element and text hooks.
 */
#include "platform/xlsx/internal/sax_parser.h"

#include <cstring>
#include <new>

#include "platform/xlsx/workbook.h"

namespace platform::xlsx::internal {
namespace {

constexpr int kParseChunk = 1 << 16;

// "x:row" gives "row". The view points into expat's name, so a hook must copy what it keeps.
std::string_view LocalName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

}  // namespace

// The first match in the list wins. Without prefixed, a prefixed name matches too: given
// r:id="rId1" id="7", Get("id") returns "rId1".
const char* Attributes::Get(std::string_view local, bool prefixed) const {
  for (const XML_Char** a = attrs_; a[0] != nullptr; a += 2) {
    const char* colon = std::strchr(a[0], ':');
    if (prefixed && colon == nullptr) continue;
    if ((colon ? std::string_view(colon + 1) : std::string_view(a[0])) == local) return a[1];
  }
  return nullptr;
}

SaxParser::SaxParser(std::size_t max_depth) : parser_(XML_ParserCreate(nullptr)), max_depth_(max_depth) {
  if (parser_ == nullptr) throw std::bad_alloc();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &SaxParser::StartThunk, &SaxParser::EndThunk);
  XML_SetCharacterDataHandler(parser_, &SaxParser::TextThunk);
  XML_SetStartDoctypeDeclHandler(parser_, &SaxParser::DoctypeThunk);
  // Parameter entities and external subsets are never read.
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

SaxParser::~SaxParser() { XML_ParserFree(parser_); }

// The root counts as depth 1: with max_depth_ 3, the fourth nested start aborts before its
// OnStart.
void SaxParser::StartThunk(void* self, const XML_Char* name, const XML_Char** attrs) {
  auto* p = static_cast<SaxParser*>(self);
  // expat may still call back after a stop; an aborted parse hears nothing.
  if (p->abort_) return;
  // Deep nesting costs expat memory for every open element: stop early.
  if (++p->depth_ > p->max_depth_) {
    p->Abort(LimitExceededError(fmt::format("elements nest deeper than {} at line {}", p->max_depth_, p->Line())));
    return;
  }
  p->OnStart(LocalName(name), Attributes(attrs));
}

void SaxParser::EndThunk(void* self, const XML_Char* name) {
  auto* p = static_cast<SaxParser*>(self);
  if (p->abort_) return;
  --p->depth_;
  p->OnEnd(LocalName(name));
}

void SaxParser::TextThunk(void* self, const XML_Char* text, int len) {
  auto* p = static_cast<SaxParser*>(self);
  if (!p->abort_ && p->CollectText()) p->OnText(std::string_view(text, static_cast<std::size_t>(len)));
}

void SaxParser::DoctypeThunk(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Workbook parts never declare a document type; one that does is trying
  // entity expansion or external entities.
  static_cast<SaxParser*>(self)->Abort(
      Error::New("XML with a document type declaration (entities) is refused"));
}

void SaxParser::Suspend() {
  // Set only when expat accepts the stop, since resuming a parser that is not suspended fails.
  if (XML_StopParser(parser_, XML_TRUE) == XML_STATUS_OK) suspended_ = true;
}

void SaxParser::Abort(Error err) {
  // The first error stays; later ones may only follow from it.
  if (!abort_) abort_ = std::move(err);
  (void)XML_StopParser(parser_, XML_FALSE);
}

long SaxParser::Line() const { return static_cast<long>(XML_GetCurrentLineNumber(parser_)); }

Error SaxParser::SyntaxError(const ZipEntryReader& in) const {
  // After an abort expat reports just that it was stopped; abort_ holds the cause.
  if (abort_) return abort_;
  return Errorf("malformed XML in {} at line {}: {}", in.name(),
                XML_GetCurrentLineNumber(parser_), XML_ErrorString(XML_GetErrorCode(parser_)));
}

Error SaxParser::ParseAll(const Context& ctx, ZipEntryReader& in) {
  for (;;) {
    auto more = ParseSome(ctx, in);
    if (!more) return more.error();
    if (!*more) return {};
  }
}

Result<bool> SaxParser::ParseSome(const Context& ctx, ZipEntryReader& in) {
  if (abort_) return Fail(abort_);
  for (;;) {
    XML_Status status;
    bool final_chunk = false;
    if (suspended_) {
      // Cleared before resuming, because a hook may suspend again during the call.
      suspended_ = false;
      status = XML_ResumeParser(parser_);
      XML_ParsingStatus ps;
      XML_GetParsingStatus(parser_, &ps);
      // The suspended buffer may have been the last one; reading on after it would hand a finished
      // parser more input.
      final_chunk = ps.finalBuffer == XML_TRUE;
    } else {
      if (finished_) return false;
      void* buf = XML_GetBuffer(parser_, kParseChunk);
      if (buf == nullptr) return Fail(SyntaxError(in));
      auto n = in.Read(ctx, std::span<char>(static_cast<char*>(buf), kParseChunk));
      if (!n) return Fail(n.error());
      // Zero bytes mark the end of the entry; the empty final parse lets expat report elements
      // left open.
      final_chunk = *n == 0;
      status = XML_ParseBuffer(parser_, static_cast<int>(*n), final_chunk);
    }
    if (status == XML_STATUS_ERROR) return Fail(SyntaxError(in));
    if (status == XML_STATUS_SUSPENDED) return true;
    if (abort_) return Fail(abort_);
    if (final_chunk) {
      finished_ = true;
      return false;
    }
  }
}

}  // namespace platform::xlsx::internal
