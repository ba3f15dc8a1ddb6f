/*
 * Linear search of kArticles for an exact id; the first match wins, otherwise nullptr.
 */
#include "catalog/articles.hpp"

namespace kolvatine {

const Article* find_article(std::string_view spelling) {
  for (const Article* article : kArticles) {
    if (article->id == spelling) return article;
  }
  return nullptr;
}

}  // namespace kolvatine
