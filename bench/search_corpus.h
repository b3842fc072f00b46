// A deterministic corpus of conversation turns for the search benchmarks:
// sessions of turns, half in Chinese and half in English, with the five
// searchable fields of a turn. Chinese is drawn from a vocabulary of common
// words of one to four characters (so that 1-, 2- and 3-character words
// recur), English from one with accented words, code identifiers and version
// numbers; each followed by a long tail of rarer words made from its parts;
// word frequencies follow Zipf's law. The same options give the
// same corpus on every run and machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct SearchTurn {
  int64_t id = 0;    // 1-based, in order
  int session = 0;   // 0-based
  bool chinese = false;
  std::string title;       // the session's title, on each of its turns
  std::string question;    // 20–200 characters
  std::string attachment;  // text of an attached file on ~5% of turns, else ""
  std::string answer;      // 200–2,000 characters
  std::string thinking;    // on ~30% of turns, else ""
};

struct SearchCorpus {
  int sessions = 5000;
  int turnsPerSession = 20;
  uint64_t seed = 1;
};

// Calls fn for every turn, session by session. Lengths are log-uniform in
// their ranges; a session is all Chinese or all English (even sessions
// Chinese).
void GenerateSearchCorpus(const SearchCorpus& c, const std::function<void(const SearchTurn&)>& fn);

// The vocabularies, most frequent first (the corpus draws word r with
// weight 1/(r+1)); for picking queries.
const std::vector<std::string>& ChineseVocabulary();
const std::vector<std::string>& EnglishVocabulary();

}  // namespace bench
