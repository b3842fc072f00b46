/*
 * Produces pseudo-random Chinese and English conversation turns and hands them one at a time to a
 * callback, so the whole corpus is never held here. Two hand-written word lists are extended once
 * with invented words, a Zipf table is laid over each, and the text builders string together picks
 * until a target length is reached. One generator state runs through titles, lengths, words and
 * optional fields, so the order of the draws is part of the output: an added, removed or moved
 * draw changes the text after it.
 */
#include "bench/search_corpus.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

// splitmix64: the same sequence everywhere (std's distributions are not).
struct Rng {
  uint64_t s;
  // The state moves by an odd constant, so it visits all 2^64 values before repeating and a zero
  // seed works as well as another. The shifts and multiplications only scramble the returned copy,
  // never the state.
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The result can
  // be 0 but never 1.
  double Unit() { return (Next() >> 11) * (1.0 / 9007199254740992.0); }
  // Gives 0 to n-1. n must be positive: zero would divide by zero, and a negative n would become a
  // huge unsigned one.
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  // Log-uniform in [lo, hi].
  int LogUniform(int lo, int hi) {
    // lo must be above zero. For 20 to 200 a draw of 0.5 gives 20 * 10^0.5, rounded to 63, so
    // short texts outnumber long ones. The cast keeps hi / lo from being an integer division.
    return static_cast<int>(std::lround(lo * std::pow(double(hi) / lo, Unit())));
  }
};

// Position is rank, so moving an entry changes its frequency. Each character here takes three
// bytes in UTF-8, which WithTail relies on when it cuts the words up.
const std::vector<std::string>& CommonChinese() {
  static const std::vector<std::string> v = {
      "我们", "的", "你们", "是", "他们", "了", "为什么", "什么", "我", "可以", "你", "没有", "在", "计算机", "因为", "有",
      "所以", "和", "但是", "不", "数据库", "如果", "这", "人工智能", "已经", "他", "现在", "就", "服务器", "时候", "也",
      "问题", "都", "方法", "要", "怎么样", "代码", "会", "函数", "说", "数据", "好", "不知道", "系统", "看", "用户", "用",
      "机器学习", "文件", "去", "互联网", "程序", "来", "服务", "到", "网络", "大", "浏览器", "学习", "小", "工作", "多",
      "公司", "中", "实际上", "时间", "上", "今天", "下", "明天", "个", "编译器", "操作系统", "公园", "对", "散步", "能",
      "天气", "还", "解释器", "朋友", "可", "电脑", "把", "手机", "被", "操作员", "需要", "让", "知道", "给", "觉得", "想",
      "程序员", "应该", "做", "一般来说", "可能", "写", "重要", "读", "工程师", "简单", "吃", "复杂", "走", "开始", "跑",
      "图书馆", "结束", "水", "处理", "火", "分析", "山", "博物馆", "结果", "风", "性能", "雨", "自然语言", "内存", "花",
      "办公室", "接口", "树", "变量", "书", "类型", "车", "出租车", "对象", "钱", "测试", "门", "部署", "家", "飞机场",
      "配置", "心", "版本", "手", "模型", "眼", "火车站", "深度学习", "训练", "头", "参数", "字", "优化", "词", "自行车",
      "错误", "句", "日志", "图", "请求", "表", "冰淇淋", "响应", "码", "页面", "库", "浏览", "网", "巧克力", "搜索", "云",
      "分布式系统", "索引", "端", "查询", "键", "西红柿", "排序", "值", "缓存", "点", "线程", "线", "电视剧", "进程", "面",
      "文档", "示例", "纪录片", "解释", "建议", "换句话说", "步骤", "大多数", "检查", "修改", "删除", "一部分", "添加", "更新",
      "运行", "第一次", "安装", "环境", "目录", "差不多", "总而言之", "路径", "格式", "编码", "有时候", "中文", "英文", "翻译",
      "问答", "会议", "项目", "计划", "无论如何", "报告", "市场", "产品", "设计", "客户", "价格", "质量", "城市", "旅行",
      "音乐", "电影", "历史", "文化", "健康", "运动", "饮食", "咖啡", "早餐", "晚饭", "周末", "假期", "孩子", "父母", "老师",
      "学生", "考试", "作业", "医生", "医院", "银行", "超市",
  };
  return v;
}

const std::vector<std::string>& CommonEnglish() {
  static const std::vector<std::string> v = {
      "the", "be", "to", "of", "and", "a", "in", "that", "have", "it", "for", "not", "on",
      "with", "he", "as", "you", "do", "at", "this", "but", "his", "by", "from", "they", "we",
      "say", "her", "she", "or", "an", "will", "my", "one", "all", "would", "there", "their",
      "what", "so", "up", "out", "if", "about", "who", "get", "which", "go", "me", "when",
      "make", "can", "like", "time", "no", "just", "him", "know", "take", "people", "into",
      "year", "your", "good", "some", "could", "them", "see", "other", "than", "then", "now",
      "look", "only", "come", "its", "over", "think", "also", "back", "after", "use", "two",
      "how", "our", "work", "first", "well", "way", "even", "new", "want", "because", "any",
      "these", "give", "day", "most", "us", "data", "system", "function", "value", "error",
      "file", "user", "server", "query", "index", "search", "result", "table", "code", "test",
      "build", "release", "version", "memory", "thread", "process", "cache", "request",
      "response", "client", "network", "config", "string", "number", "list", "object", "class",
      "method", "module", "package", "library", "install", "update", "delete", "insert",
      "select", "order", "limit", "parse", "format", "encode", "decode", "compile", "runtime",
      "debug", "deploy", "container", "cluster", "database", "schema", "migration", "token",
      "model", "train", "prompt", "answer", "question", "session", "message", "history",
      "window", "button", "screen", "layout", "style", "color", "font", "image", "video",
      "audio", "stream", "buffer", "socket", "timeout", "retry", "backoff", "queue", "worker",
      "schedule", "event", "handler", "callback", "promise", "async", "await", "future",
      "channel", "mutex", "lock", "atomic", "pointer", "reference", "vector", "array", "map",
      "set", "tree", "graph", "node", "edge", "path", "route", "proxy", "gateway",
      "synchronization", "synchronous", "asynchronous", "internationalization", "configuration",
      "implementation", "documentation", "performance", "optimization", "authentication",
      "authorization", "serialization", "deserialization", "initialization", "transformation",
      "representation", "café", "naïve", "résumé", "façade", "señor", "déjà", "über",
      "coöperate", "Zürich", "São", "Paulo", "crème", "brûlée", "jalapeño", "piñata",
      "Ångström", "Øresund", "Ærø", "Kraków", "Łódź", "München", "Göteborg", "Málaga", "Bogotá",
      "Montréal", "foo_bar", "snake_case_name", "getUserById", "std::vector", "HashMap",
      "v2.3.1", "v1.0.0", "0x1F", "0xFF", "parse_json", "config.yaml", "localhost:8080",
      "user_id", "created_at", "max_retries", "__init__", "std::string", "unique_ptr",
      "README.md", "package.json", "npm_install", "git_commit", "CamelCase", "http_status",
      "404", "500", "200", "3.14", "2024", "v0.9.12", "utf-8", "base64", "sha256",
  };
  return v;
}

// Zipf sampling over a vocabulary: word r has weight 1/(r+1).
struct Zipf {
  // Not owned: the vector must outlive this object, as the static vocabularies do.
  const std::vector<std::string>* words;
  std::vector<double> cum;
  explicit Zipf(const std::vector<std::string>& w) : words(&w) {
    double sum = 0;
    // Stores running totals of the weights: 1, 1.5, 1.83 and so on.
    for (size_t r = 0; r < w.size(); ++r) cum.push_back(sum += 1.0 / double(r + 1));
  }
  const std::string& Pick(Rng& rng) const {
    double x = rng.Unit() * cum.back();
    // Finds the first total above x: with totals 1, 1.5, 1.83, an x of 1.2 picks index 1. The
    // clamp below covers an x that rounds up to the last total.
    size_t i = std::upper_bound(cum.begin(), cum.end(), x) - cum.begin();
    return (*words)[std::min(i, words->size() - 1)];
  }
};

// The common words followed by a long tail of rarer ones made from them, as
// real text has: Chinese pairs and triples of the common characters, English
// words of two to four syllables.
std::vector<std::string> WithTail(const std::vector<std::string>& common, bool chinese) {
  std::vector<std::string> v = common;
  // Fixed seeds, apart from the corpus seed, so the vocabularies stay the same whichever corpus is
  // asked for.
  Rng rng{chinese ? 11u : 12u};
  std::vector<std::string> units;
  if (chinese) {
    for (const auto& w : common) {
      // Repeats are kept, so a character found in many common words is also drawn more often for
      // the tail.
      for (size_t i = 0; i + 3 <= w.size(); i += 3) units.push_back(w.substr(i, 3));
    }
  } else {
    for (const char* s : {"ka", "lo", "ren", "ti", "mar", "so", "vel", "da", "pi", "no", "ter",
                          "ba", "sun", "ri", "gan", "mo", "le", "cor", "in", "ta", "bel", "fi",
                          "an", "dro", "wen", "ul", "ex", "per", "qua", "zo"}) {
      units.push_back(s);
    }
  }
  // A sorted copy for binary search; v itself has to stay in rank order.
  std::vector<std::string> seen = v;
  std::sort(seen.begin(), seen.end());
  int want = chinese ? 4000 : 4000;
  while (static_cast<int>(v.size()) < static_cast<int>(common.size()) + want) {
    int parts = chinese ? (rng.Below(5) == 0 ? 3 : 2) : 2 + rng.Below(3);
    std::string w;
    for (int i = 0; i < parts; ++i) w += units[rng.Below(static_cast<int>(units.size()))];
    auto it = std::lower_bound(seen.begin(), seen.end(), w);
    // A word already present is dropped and does not count towards the total, for example 我 and 们
    // joining into the common 我们.
    if (it != seen.end() && *it == w) continue;
    seen.insert(it, w);
    v.push_back(w);
  }
  return v;
}

}  // namespace

const std::vector<std::string>& ChineseVocabulary() {
  // Built on the first call and kept until the program ends, so references and Zipf pointers to it
  // stay valid.
  static const std::vector<std::string> v = WithTail(CommonChinese(), true);
  return v;
}

const std::vector<std::string>& EnglishVocabulary() {
  static const std::vector<std::string> v = WithTail(CommonEnglish(), false);
  return v;
}

namespace {

size_t Utf8Chars(const std::string& s) {
  size_t n = 0;
  // Skips UTF-8 continuation bytes, so é counts once despite its two bytes.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Chinese text of about n characters: words, a comma or full stop every few,
// now and then an English term inside.
std::string Chinese(Rng& rng, const Zipf& zh, const Zipf& en, int n) {
  std::string out;
  size_t chars = 0;
  int sinceStop = 0;
  // Checked before each word, so the text can run past n by part of a word and a punctuation mark.
  while (chars < static_cast<size_t>(n)) {
    std::string w = rng.Below(40) == 0 ? en.Pick(rng) : zh.Pick(rng);
    out += w;
    chars += Utf8Chars(w);
    // The threshold is redrawn after every word: a mark can come after the fourth word at the
    // earliest and must come by the thirteenth.
    if (++sinceStop >= 4 + rng.Below(10)) {
      out += rng.Below(3) == 0 ? "。" : "，";
      ++chars;
      sinceStop = 0;
    }
  }
  return out;
}

// English text of about n characters: sentences of 5 to 20 words.
std::string English(Rng& rng, const Zipf& en, int n) {
  std::string out;
  int inSentence = 0, sentenceLen = 5 + rng.Below(16);
  // Length is in bytes here, so accented letters count twice. The text may end in mid-sentence,
  // without a closing mark.
  while (out.size() < static_cast<size_t>(n)) {
    std::string w = en.Pick(rng);
    // Only ASCII lower case is raised; a word starting with a digit or an accented letter stays as
    // it is.
    if (inSentence == 0 && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 32);
    if (!out.empty()) out += ' ';
    out += w;
    if (++inSentence >= sentenceLen) {
      out += rng.Below(5) == 0 ? "?" : ".";
      inSentence = 0;
      sentenceLen = 5 + rng.Below(16);
    }
  }
  return out;
}

}  // namespace

void GenerateSearchCorpus(const SearchCorpus& c, const std::function<void(const SearchTurn&)>& fn) {
  Rng rng{c.seed};
  Zipf zh(ChineseVocabulary()), en(EnglishVocabulary());
  // One object is reused for all turns, so a callback must copy whatever it keeps after returning.
  SearchTurn t;
  for (int s = 0; s < c.sessions; ++s) {
    t.session = s;
    t.chinese = s % 2 == 0;
    t.title = t.chinese ? Chinese(rng, zh, en, 4 + rng.Below(12)) : English(rng, en, 8 + rng.Below(30));
    for (int k = 0; k < c.turnsPerSession; ++k) {
      // Not reset between sessions: with 20 turns each, the second session starts at id 21.
      ++t.id;
      auto text = [&](int lo, int hi) {
        // The length is drawn before the words, once per field.
        int n = rng.LogUniform(lo, hi);
        return t.chinese ? Chinese(rng, zh, en, n) : English(rng, en, n);
      };
      t.question = text(20, 200);
      t.answer = text(200, 2000);
      t.thinking = rng.Below(10) < 3 ? text(200, 1500) : "";
      // Attachments are pasted files: code and English either way.
      t.attachment = rng.Below(20) == 0 ? English(rng, en, rng.LogUniform(500, 3000)) : "";
      fn(t);
    }
  }
}

}  // namespace bench
