// Interned strings of the post parser (see core/names.h): the keys read from
// story nodes, the keys of the mappings built, and fixed texts.
#pragma once

#include "core/names.h"

// Each X(member, text) entry pairs a member of PostNames with the string text it holds, so adding
// a key needs only one line here. The member name and its text can differ, as typename_ holding
// "__typename", mp4 holding ".mp4" or empty_text holding "". Member names must stay unique, since
// each becomes a field. Texts are C literals, so hashtag_pattern holds #(\w+) with a single
// backslash. The two time formats are strftime patterns: page_time_format keeps the fraction of a
// second through %f, while post_time_format stops at whole seconds.
#define TARNWICK_POST_NAMES(X)                                                       \
    /* mapping protocol and methods called */                                        \
    X(get, "get")                                                                    \
    X(items, "items")                                                                \
    X(append, "append")                                                              \
    X(lower, "lower")                                                                \
    X(capitalize, "capitalize")                                                      \
    X(split, "split")                                                                \
    X(findall, "findall")                                                            \
    X(fromtimestamp, "fromtimestamp")                                                \
    X(now, "now")                                                                    \
    X(strftime, "strftime")                                                          \
    /* the modules whose functions the readers call */                               \
    X(str_datetime, "datetime")                                                      \
    X(str_re, "re")                                                                  \
    X(timezone, "timezone")                                                          \
    X(utc, "utc")                                                                    \
    /* engagement */                                                                 \
    X(comet_sections, "comet_sections")                                              \
    X(feedback, "feedback")                                                          \
    X(story, "story")                                                                \
    X(story_ufi_container, "story_ufi_container")                                    \
    X(feedback_context, "feedback_context")                                          \
    X(feedback_target_with_context, "feedback_target_with_context")                  \
    X(comet_ufi_summary_and_actions_renderer, "comet_ufi_summary_and_actions_renderer") \
    X(count, "count")                                                                \
    X(total_count, "total_count")                                                    \
    X(value, "value")                                                                \
    X(top_reactions, "top_reactions")                                                \
    X(edges, "edges")                                                                \
    X(node, "node")                                                                  \
    X(localized_name, "localized_name")                                              \
    X(reaction_count, "reaction_count")                                              \
    X(type, "type")                                                                  \
    X(Count, "Count")                                                                \
    /* text */                                                                       \
    X(message, "message")                                                            \
    X(text, "text")                                                                  \
    X(hashtag_pattern, "#(\\w+)")                                                    \
    /* media */                                                                      \
    X(styles, "styles")                                                              \
    X(attachment, "attachment")                                                      \
    X(media, "media")                                                                \
    X(typename_, "__typename")                                                       \
    X(Video, "Video")                                                                \
    X(Photo, "Photo")                                                                \
    X(Reel, "Reel")                                                                  \
    X(Post, "Post")                                                                  \
    X(reel, "reel")                                                                  \
    X(url, "url")                                                                    \
    X(id, "id")                                                                      \
    X(image, "image")                                                                \
    X(photo_image, "photo_image")                                                    \
    X(viewer_image, "viewer_image")                                                  \
    X(uri, "uri")                                                                    \
    X(view_count, "view_count")                                                      \
    X(playable_duration, "playable_duration")                                        \
    X(playable_duration_in_ms, "playable_duration_in_ms")                            \
    X(duration, "duration")                                                          \
    X(length_in_second, "length_in_second")                                          \
    X(videoDeliveryResponseFragment, "videoDeliveryResponseFragment")                \
    X(videoDeliveryResponseResult, "videoDeliveryResponseResult")                    \
    X(progressive_urls, "progressive_urls")                                          \
    X(progressive_url, "progressive_url")                                            \
    X(playable_url, "playable_url")                                                  \
    X(browser_native_hd_url, "browser_native_hd_url")                                \
    X(browser_native_sd_url, "browser_native_sd_url")                                \
    X(videoDeliveryLegacyFields, "videoDeliveryLegacyFields")                        \
    X(mp4, ".mp4")                                                                   \
    X(video_length, "video_length")                                                  \
    X(video_url, "video_url")                                                        \
    X(attachment_url, "attachment_url")                                              \
    X(seconds_suffix, " seconds")                                                    \
    /* page information and flags */                                                 \
    X(owning_profile, "owning_profile")                                              \
    X(profile_id, "profile_id")                                                      \
    X(profile_handle, "profile_handle")                                              \
    X(username, "username")                                                          \
    X(is_verified, "is_verified")                                                    \
    X(followers, "followers")                                                        \
    X(subscribers, "subscribers")                                                    \
    X(category, "category")                                                          \
    X(category_name, "category_name")                                                \
    X(intro, "intro")                                                                \
    X(bio, "bio")                                                                    \
    X(introduction, "introduction")                                                  \
    X(profile_picture, "profile_picture")                                            \
    X(cover_photo, "cover_photo")                                                    \
    X(photo, "photo")                                                                \
    X(website, "website")                                                            \
    X(email, "email")                                                                \
    X(contact_email, "contact_email")                                                \
    X(creation_time, "creation_time")                                                \
    X(context_layout, "context_layout")                                              \
    X(badge, "badge")                                                                \
    X(verified_badge, "CometFeedUserVerifiedBadgeStrategy")                          \
    X(sponsored_data, "sponsored_data")                                              \
    X(content, "content")                                                            \
    X(sponsored_strategy, "CometFeedStorySponsoredStrategy")                         \
    X(slash, "/")                                                                    \
    X(page_time_format, "%Y-%m-%dT%H:%M:%S.%fZ")                                     \
    X(post_time_format, "%Y-%m-%dT%H:%M:%SZ")                                        \
    /* post record */                                                                \
    X(post_id, "post_id")                                                            \
    X(permalink_url, "permalink_url")                                                \
    X(name, "name")                                                                  \
    X(comments_count_summary_renderer, "comments_count_summary_renderer")            \
    X(comment_rendering_instance, "comment_rendering_instance")                      \
    X(comments, "comments")                                                          \
    X(total_comment_count, "total_comment_count")                                    \
    X(share_count, "share_count")                                                    \
    X(all_subattachments, "all_subattachments")                                      \
    X(nodes, "nodes")                                                                \
    X(timestamp, "timestamp")                                                        \
    X(attachments, "attachments")                                                    \
    X(user_url, "user_url")                                                          \
    X(user_username_raw, "user_username_raw")                                        \
    X(date_posted, "date_posted")                                                    \
    X(num_comments, "num_comments")                                                  \
    X(num_shares, "num_shares")                                                      \
    X(num_likes_type, "num_likes_type")                                              \
    X(num, "num")                                                                    \
    X(Like, "Like")                                                                  \
    X(likes, "likes")                                                                \
    X(count_reactions_type, "count_reactions_type")                                  \
    X(hashtags, "hashtags")                                                          \
    X(post_type, "post_type")                                                        \
    X(is_sponsored, "is_sponsored")                                                  \
    X(media_urls, "media_urls")                                                      \
    X(page_name, "page_name")                                                        \
    X(page_url, "page_url")                                                          \
    X(page_is_verified, "page_is_verified")                                          \
    X(shortcode, "shortcode")                                                        \
    X(is_page, "is_page")                                                            \
    X(created_time, "created_time")                                                  \
    X(author_name, "author_name")                                                    \
    X(video_view_count, "video_view_count")                                          \
    X(page_followers, "page_followers")                                              \
    X(page_category, "page_category")                                                \
    X(page_intro, "page_intro")                                                      \
    X(page_logo, "page_logo")                                                        \
    X(avatar_image_url, "avatar_image_url")                                          \
    X(header_image, "header_image")                                                  \
    X(page_external_website, "page_external_website")                                \
    X(page_email, "page_email")                                                      \
    X(page_creation_time, "page_creation_time")                                      \
    X(site_base_url, "https://www.facebook.com/")                                    \
    /* timeline */                                                                   \
    X(responses, "responses")                                                        \
    X(data, "data")                                                                  \
    X(timeline_list_feed_units, "timeline_list_feed_units")                          \
    X(label, "label")                                                                \
    X(path, "path")                                                                  \
    X(stream_label_prefix, "ProfileCometTimelineFeed_user$stream")                   \
    X(values, "values")                                                              \
    X(empty_text, "")                                                                \
    X(startswith, "startswith")

// Expands the list above into PostNames, where the readers reach each text as a PyObject* field
// through a parser's n. Some readers compare against these exact objects, not just their text.
// PageInfo::get finds a key only when the very object in kInfoKeys is passed, so a caller's own
// equal string reads as missing and yields the default. The badge search tries identity with
// verified_badge before comparing text. kInfoKeys also holds pointers to these fields, so renaming
// or removing an entry in the list breaks that table at compile time.
TARNWICK_NAME_STRUCT(PostNames, TARNWICK_POST_NAMES)
