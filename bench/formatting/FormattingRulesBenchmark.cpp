// Cost of the rule formatter against the formatting budget without local editing (0.8 s).
//
//   murmly_formatting_bench [--rounds 15] [--round-ms 40] [--only <name prefix>]
//
// Each round times every text in rotated order, one batch of calls per text sized to about
// --round-ms; rounds during which the host stole CPU time (/proc/stat) are thrown away. Prints,
// per text, the median and minimum time of one call, the median per 1,000 Characters, and how
// many times the call fits into the budget.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formatting/FormattingRules.h"
#include "support/Unicode.h"

namespace {

using murmly::FormattingRules;
using Clock = std::chrono::steady_clock;

constexpr double kBudgetSeconds = 0.8;

struct Text {
  std::string name;
  std::string raw;
  FormattingRules::FillerRemoval removal;
  std::size_t characters = 0;
  std::vector<double> secondsPerCall;
};

// Ticks of CPU time the host took away from this machine so far (the 8th value of "cpu").
long long stolenTicks() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long value = 0;
  long long steal = 0;
  stat >> cpu;
  for (int field = 1; field <= 8 && stat >> value; ++field) {
    if (field == 8) steal = value;
  }
  return steal;
}

std::string repeatedUpTo(const std::string& piece, std::size_t characters) {
  std::string out;
  while (murmly::graphemeCount(out) + murmly::graphemeCount(piece) <= characters) out += piece;
  return out;
}

// About a minute of speech as the recogniser writes it: punctuated, a few fillers, a stray
// double space and a trailing space.
const std::string kTypical =
    "so um I was thinking about the quarterly report, and I think we should move the deadline to "
    "next Friday.  The numbers from the sales team are not final yet, uh, and Maria said she needs "
    "two more days to check the regional figures. Can you send a note to the whole group and ask "
    "everyone to put their comments into the shared document by Wednesday? Also, I'd like to book "
    "the large meeting room for Thursday afternoon, from two to four, so that we can go through the "
    "draft together. Hmm, one more thing: please remind Tom that the budget slides still use last "
    "year's exchange rates, they need to be updated before we send anything out. Thanks a lot, and "
    "let me know if anything changes. ";

// The same in Russian, so every Character goes through ICU.
const std::string kCyrillic =
    "\u043D\u0443 \u044D\u044D \u044F \u0434\u0443\u043C\u0430\u044E, \u0447\u0442\u043E \u043C\u044B "
    "\u0434\u043E\u043B\u0436\u043D\u044B \u043F\u0435\u0440\u0435\u043D\u0435\u0441\u0442\u0438 "
    "\u0441\u0440\u043E\u043A \u043D\u0430 \u0441\u043B\u0435\u0434\u0443\u044E\u0449\u0443\u044E "
    "\u043F\u044F\u0442\u043D\u0438\u0446\u0443.  \u0426\u0438\u0444\u0440\u044B \u043E\u0442\u0434\u0435\u043B\u0430 "
    "\u043F\u0440\u043E\u0434\u0430\u0436 \u0435\u0449\u0451 \u043D\u0435 \u0433\u043E\u0442\u043E\u0432\u044B, "
    "\u043C\u043C, \u0438 \u041C\u0430\u0440\u0438\u044F \u0441\u043A\u0430\u0437\u0430\u043B\u0430, \u0447\u0442\u043E "
    "\u0435\u0439 \u043D\u0443\u0436\u043D\u043E \u0435\u0449\u0451 \u0434\u0432\u0430 \u0434\u043D\u044F. "
    "\u041F\u043E\u0436\u0430\u043B\u0443\u0439\u0441\u0442\u0430, \u043D\u0430\u043F\u0438\u0448\u0438 "
    "\u0432\u0441\u0435\u043C \u0438 \u043F\u043E\u043F\u0440\u043E\u0441\u0438 \u043E\u0441\u0442\u0430\u0432\u0438\u0442\u044C "
    "\u043A\u043E\u043C\u043C\u0435\u043D\u0442\u0430\u0440\u0438\u0438 \u0434\u043E \u0441\u0440\u0435\u0434\u044B. ";

// Fillers of both lists among punctuation runs and odd white space: every pass of the filler step
// finds something, and the punctuation passes have runs to shorten.
const std::string kDense =
    "um, you know, uh  ,, like, hmm .. er\u00A0so , I mean, mhm \u2014 uh... kind of, erm ;  "
    "\u044D\u044D, \u043A\u0430\u043A \u0431\u044B, \u0430\u0430\u0430 .. ";

// The text as a recogniser that writes typographic apostrophes and dashes gives it: a few
// Characters beyond ASCII in otherwise plain text.
std::string curlyQuotes(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "\u2019";
    } else if (c == ':') {
      out += " \u2014";
    } else {
      out += c;
    }
  }
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int intOption(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = intOption(argc, argv, "--rounds", 15);
  const double roundSeconds = intOption(argc, argv, "--round-ms", 40) / 1000.0;
  const FormattingRules::FillerRemoval editor{true, false};
  const FormattingRules::FillerRemoval both{true, true};

  std::vector<Text> texts{
      {"one sentence", "so um I went home. ", editor, 0, {}},
      {"typical, 1 minute", kTypical, editor, 0, {}},
      {"typical, 5 minutes", repeatedUpTo(kTypical, 4500), editor, 0, {}},
      {"typical, curly quotes", curlyQuotes(kTypical), editor, 0, {}},
      {"cyrillic, 1 minute", kCyrillic, editor, 0, {}},
      {"dense, 12,000 chars", repeatedUpTo(kDense, 12000), editor, 0, {}},
      {"dense, both lists", repeatedUpTo(kDense, 12000), both, 0, {}},
  };
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--only") {
      const std::string prefix = argv[i + 1];
      std::erase_if(texts, [&](const Text& text) { return text.name.rfind(prefix, 0) != 0; });
    }
  }
  for (Text& text : texts) text.characters = murmly::graphemeCount(text.raw);

  const auto format = [](const Text& text) {
    return FormattingRules::apply(text.raw, FormattingRules::nonLexicalFillers, FormattingRules::lexicalFillers,
                                  text.removal, 0.25);
  };

  // Calls per batch, sized once so that a batch takes about the round time.
  std::vector<int> calls;
  for (const Text& text : texts) {
    const Clock::time_point start = Clock::now();
    int n = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < roundSeconds / 4) {
      format(text);
      ++n;
    }
    calls.push_back(std::max(1, n * 4));
  }

  int discarded = 0;
  std::size_t checksum = 0;
  for (int round = 0; round < rounds; ++round) {
    const long long stealBefore = stolenTicks();
    std::vector<double> perCall(texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const std::size_t t = (k + static_cast<std::size_t>(round)) % texts.size();
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < calls[t]; ++i) checksum += format(texts[t]).edits.size();
      perCall[t] = std::chrono::duration<double>(Clock::now() - start).count() / calls[t];
    }
    if (stolenTicks() != stealBefore) {
      ++discarded;
      continue;
    }
    for (std::size_t t = 0; t < texts.size(); ++t) texts[t].secondsPerCall.push_back(perCall[t]);
  }

  std::printf("%-22s %7s %7s %11s %11s %15s %12s\n", "text", "chars", "edits", "median us", "min us",
              "us/1000 chars", "budget/call");
  for (const Text& text : texts) {
    if (text.secondsPerCall.empty()) continue;
    const double med = median(text.secondsPerCall);
    const double least = *std::min_element(text.secondsPerCall.begin(), text.secondsPerCall.end());
    std::printf("%-22s %7zu %7zu %11.1f %11.1f %15.1f %11.0fx\n", text.name.c_str(), text.characters,
                format(text).edits.size(), med * 1e6, least * 1e6, med * 1e6 * 1000.0 / static_cast<double>(text.characters),
                kBudgetSeconds / med);
  }
  std::printf("rounds kept %d of %d (the others had steal time); checksum %zu\n", rounds - discarded, rounds,
              checksum);
  return 0;
}
