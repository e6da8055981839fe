// The methods of FacebookScraper, in the order of the class body, written
// once: X(id, "name", doc, parameters after self...). The expansions give the
// Method ids and the declarations of the C++ bodies (scraper.h), and the
// method specifications with their documentation and defaults (scraper.cpp).
// A body is `Ref method_<id>(Call&, PyObject* const* args)`, defined in the
// subsystem's folder.
#pragma once

namespace tarnwick {

// The documentation strings too long for one table entry are kept as separate constants and passed
// as the method's doc. Their leading newline, indentation and trailing spaces are part of the
// text.
inline constexpr char kCalculateScrollsDoc[] =
    "\n"
    "        Calculate optimal number of scrolls based on desired posts\n"
    "\n"
    "        Based on analysis: 8 scrolls = 9 posts (1.1 posts per scroll average)\n"
    "        ";

// The default stated under Args (1) matches int_default("num_posts", 1) in the
// scrape_posts_graphql entry below. A change to one should be made to the other.
inline constexpr char kScrapePostsDoc[] =
    "\n"
    "        NEW METHOD: Scrape posts using GraphQL API interception + manual parsing\n"
    "\n"
    "        This replaces HTML scraping with reliable API data extraction:\n"
    "        1. Navigate and scroll to trigger GraphQL calls\n"
    "        2. Capture GraphQL API responses\n"
    "        3. Use manual parser to organize ALL the data\n"
    "        4. Sort posts by creation time (latest first)\n"
    "        5. Select top N most recent posts\n"
    "        6. Save both raw and organized files\n"
    "\n"
    "        Args:\n"
    "            num_posts: Number of latest posts to return (default: 1 for testing)\n"
    "        ";

}  // namespace tarnwick

// There are thirty entries, and their order fixes the order of the Method ids. The id may differ
// from the Python name (init is "__init__", extract_post_data is "_extract_post_data"); C++ calls
// such as c.method(Method::extract_post_data, ...) use the id. The arguments after the doc are the
// parameters after self, read by the body as args[i] in the same order. For
// parse_graphql_manually, graphql_data is args[0] and num_posts is args[1]. req marks a required
// parameter; int_default, str_default and none_default give its default. Each entry needs a
// method_<id> body defined.
#define TARNWICK_METHODS(X)                                                                                    \
    X(init, "__init__", nullptr, req("email"), req("password"))                                                \
    X(initialize_driver, "initialize_driver",                                                                  \
      "Initialize Chrome webdriver with GraphQL interception support via CDP")                                 \
    X(simulate_human_typing, "simulate_human_typing",                                                          \
      "Simulate human-like typing patterns (optimized for speed)",                                             \
      req("element"), req("text"))                                                                             \
    X(login, "login", "Login to Facebook")                                                                     \
    X(navigate_to_profile, "navigate_to_profile",                                                              \
      "Navigate to a specific Facebook profile",                                                               \
      req("profile_url"))                                                                                      \
    X(slow_scroll, "slow_scroll", "Optimized human-like scrolling (faster)", int_default("step", 500))         \
    X(capture_graphql_responses, "capture_graphql_responses",                                                  \
      "Capture GraphQL API responses from browser performance logs using CDP")                                 \
    X(parse_graphql_manually, "parse_graphql_manually",                                                        \
      "Enhanced manual parser - extracts ALL posts from timeline + stream/defer segments, sorts by time, "     \
      "saves all, then selects top N",                                                                         \
      req("graphql_data"), none_default("num_posts"))                                                          \
    X(extract_post_data, "_extract_post_data",                                                                 \
      "Extract post data from a single post node and add to organized_posts list",                             \
      req("post"), req("organized_posts"))                                                                     \
    X(extract_reactions_breakdown, "_extract_reactions_breakdown",                                             \
      "Extract detailed reaction breakdown (Like, Love, Haha, etc.)",                                          \
      req("ufi_feedback"))                                                                                     \
    X(extract_hashtags, "_extract_hashtags", "Extract hashtags from post text", req("text"))                   \
    X(determine_post_type, "_determine_post_type",                                                             \
      "Determine post type (Post, Reel, Video, etc.)",                                                         \
      req("post"), req("attachments"))                                                                         \
    X(extract_video_data, "_extract_video_data", "Extract video-specific data", req("attachments"))            \
    X(extract_video_duration, "_extract_video_duration",                                                       \
      "Extract video duration from various locations in media data",                                           \
      req("media"))                                                                                            \
    X(extract_video_url, "_extract_video_url",                                                                 \
      "Extract video URL from various locations in media data",                                                \
      req("media"))                                                                                            \
    X(extract_page_info, "_extract_page_info", "Extract page/profile information", req("post"))                \
    X(detect_verification, "_detect_verification",                                                             \
      "Detect if page/profile is verified using multiple methods",                                             \
      req("post"), req("owning_profile"))                                                                      \
    X(check_if_sponsored, "_check_if_sponsored", "Check if post is sponsored/promoted", req("post"))           \
    X(format_attachments, "_format_attachments",                                                               \
      "Format attachments in the target structure",                                                            \
      req("attachments"), req("video_data"))                                                                   \
    X(extract_text_from_comet_sections, "_extract_text_from_comet_sections",                                   \
      "Recursively extract text from comet_sections (can be dict or list)",                                    \
      req("sections"))                                                                                         \
    X(get_ufi_feedback, "_get_ufi_feedback",                                                                   \
      "Navigate deep path to get UFI (User Feedback Interface) engagement data",                               \
      req("post"))                                                                                             \
    X(extract_number, "_extract_number", "Extract number from various GraphQL formats", req("value"))          \
    X(save_graphql_raw, "save_graphql_raw",                                                                    \
      "Save raw GraphQL responses to JSON file",                                                               \
      str_default("filename", "graphql_raw_data.json"))                                                        \
    X(save_graphql_organized, "save_graphql_organized",                                                        \
      "Save AI-organized post data to JSON file",                                                              \
      req("organized_data"), str_default("filename", "graphql_organized_data.json"))                           \
    X(save_all_posts, "save_all_posts",                                                                        \
      "Save ALL extracted posts to JSON file (before user selection)",                                         \
      req("all_posts_data"), str_default("filename", "all_posts_complete.json"))                               \
    X(calculate_optimal_scrolls, "calculate_optimal_scrolls", kCalculateScrollsDoc, req("desired_posts"))      \
    X(scrape_posts_graphql, "scrape_posts_graphql",                                                            \
      kScrapePostsDoc,                                                                                         \
      int_default("num_posts", 1), str_default("output_filename", "graphql_organized_data.json"))              \
    X(save_to_json, "save_to_json",                                                                            \
      "Save scraped data to JSON file",                                                                        \
      req("posts_data"), none_default("filename"))                                                             \
    X(print_posts, "print_posts", "Print the scraped posts data", req("posts_data"))                           \
    X(close, "close", "Close the browser")
