#pragma once

// SaxParser: the one base of every XML part reader. It drives expat over a
// zip entry and calls the subclass's start, end and text hooks with element
// names stripped of their namespace prefix. A subclass may Suspend() in a
// hook to hand out what it has so far (a sheet reader stops after each row)
// and Abort() to fail with its own error.
//
// Hostile XML is refused: a document type declaration (and so every entity
// definition, internal or external) ends the parse with an error, and so
// does nesting deeper than the parser's limit. Not thread-safe; owned by
// one reader.

#include <expat.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/xlsx/internal/zip_archive.h"

namespace platform::xlsx::internal {

// The attributes of a start tag as expat gives them: name, value, name, ...
class Attributes {
 public:
  explicit Attributes(const XML_Char** attrs) : attrs_(attrs) {}
  // The value of the attribute whose name without prefix is local, or
  // nullptr. With prefixed = true only a prefixed name matches ("r:id").
  const char* Get(std::string_view local, bool prefixed = false) const;
  const XML_Char** raw() const { return attrs_; }

 private:
  const XML_Char** attrs_;
};

class SaxParser {
 public:
  // Elements may nest max_depth deep at most.
  explicit SaxParser(std::size_t max_depth);
  SaxParser(const SaxParser&) = delete;
  SaxParser& operator=(const SaxParser&) = delete;
  virtual ~SaxParser();

  // Parses the whole of in. Fails with the reader's failure (ctx's error
  // once ctx is done), a syntax error (with its line), a refused
  // declaration, nesting beyond the limit or the subclass's Abort.
  [[nodiscard]] Error ParseAll(const Context& ctx, ZipEntryReader& in);

  // Parses in until a hook suspends or the document ends: true when a hook
  // suspended, false at the end. Call again to continue after a suspension.
  [[nodiscard]] Result<bool> ParseSome(const Context& ctx, ZipEntryReader& in);

 protected:
  // Element hooks; name has no namespace prefix.
  virtual void OnStart(std::string_view name, const Attributes& attrs) = 0;
  virtual void OnEnd(std::string_view name) = 0;
  // Character data, in pieces; called only while CollectText() is true.
  virtual void OnText(std::string_view text) { (void)text; }
  virtual bool CollectText() const { return false; }

  // Stops the parse after the current hook so that ParseSome returns true.
  void Suspend();
  // Stops the parse for good; ParseAll/ParseSome fail with err.
  void Abort(Error err);
  // The line expat is at, for messages.
  long Line() const;

 private:
  static void StartThunk(void* self, const XML_Char* name, const XML_Char** attrs);
  static void EndThunk(void* self, const XML_Char* name);
  static void TextThunk(void* self, const XML_Char* text, int len);
  static void DoctypeThunk(void* self, const XML_Char* name, const XML_Char* sysid,
                           const XML_Char* pubid, int has_internal_subset);
  Error SyntaxError(const ZipEntryReader& in) const;

  XML_Parser parser_;
  const std::size_t max_depth_;
  std::size_t depth_ = 0;
  Error abort_;
  bool suspended_ = false;
  bool finished_ = false;
};

}  // namespace platform::xlsx::internal
