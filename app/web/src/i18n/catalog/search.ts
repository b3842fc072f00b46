// Texts of the search across conversations (the box at the top of the
// session list and its hits). zh-CN is the reference; en-US has the same
// keys.

export const zhCN = {
  searchPlaceholder: "搜索对话",
  searchLabel: "搜索所有对话",
  searchClear: "清除搜索",
  searchResultsTitle: "搜索结果",
  searchSearching: "搜索中…",
  searchNoResults: "没有找到相关内容",
  searchIndexing: "较早的对话仍在建立索引，结果可能不完整",
  searchFailed: "搜索失败，请稍后再试",
  searchLoadMore: "加载更多",
  searchWhereTitle: "标题",
  searchWhereQuestion: "提问",
  searchWhereAnswer: "回答",
  searchWhereAttachment: "附件",
};

export const enUS: Record<keyof typeof zhCN, string> = {
  searchPlaceholder: "Search chats",
  searchLabel: "Search all chats",
  searchClear: "Clear search",
  searchResultsTitle: "Search results",
  searchSearching: "Searching…",
  searchNoResults: "No results",
  searchIndexing: "Older chats are still being indexed, so some results may be missing",
  searchFailed: "Search failed, please try again",
  searchLoadMore: "Load more",
  searchWhereTitle: "Title",
  searchWhereQuestion: "Question",
  searchWhereAnswer: "Answer",
  searchWhereAttachment: "Attachment",
};
