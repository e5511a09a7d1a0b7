#pragma once
// The dictation model proposed for the languages a user speaks.
#include <string>
#include <vector>

#include "app_lib/dictation_catalogue/catalogue.hpp"

namespace app_lib::dictation_model_rule {

// Trimmed, cut before the first "-" or "_", ASCII lower-cased; empty results and repeats dropped.
std::vector<std::string> normalize_languages(const std::vector<std::string>& languages);

// The model that serves every one of the languages, the first language deciding between
// candidates; the built-in model as the last resort.
std::string model_for_languages(const std::vector<std::string>& languages,
                                const std::vector<dictation_catalogue::DictationModelEntry>& catalogue);
std::string model_for_languages(const std::vector<std::string>& languages);

}  // namespace app_lib::dictation_model_rule
