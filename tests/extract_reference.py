"""The story readers written out in plain Python, rule by rule, as a yardstick
for the extension's readers: the same inputs must give the same results and
the same calls on the inputs' own methods."""
import re
from datetime import datetime, timezone

BASE_URL = "https://www.facebook.com/"
VERIFIED = "CometFeedUserVerifiedBadgeStrategy"
UFI_PATH = ["comet_sections", "feedback", "story", "story_ufi_container", "story", "feedback_context",
            "feedback_target_with_context", "comet_ufi_summary_and_actions_renderer", "feedback"]
# The post record's keys: always present, in this order, then the optional ones.
RECORD_KEYS = [
    "url", "post_id", "user_url", "user_username_raw", "content", "date_posted", "num_comments",
    "num_shares", "num_likes_type", "likes", "count_reactions_type", "hashtags", "post_type",
    "is_sponsored", "attachments", "media_urls", "page_name", "profile_id", "page_url",
    "profile_handle", "page_is_verified", "shortcode", "is_page", "timestamp", "permalink_url",
    "created_time", "author_name",
]
OPTIONAL_KEYS = [
    "video_view_count", "page_followers", "page_category", "page_intro", "page_logo",
    "avatar_image_url", "header_image", "page_external_website", "page_email", "page_creation_time",
]
# The page information object's keys, in order.
PAGE_KEYS = ["profile_id", "profile_handle", "is_verified", "followers", "category", "intro",
             "profile_picture", "cover_photo", "website", "email", "creation_time"]


def _mapping_or_missing(obj, key):
    """obj.get(key, {}) where a value that is not a mapping reads as missing."""
    value = obj.get(key, {})
    return value if isinstance(value, dict) else {}


def _elements(attachments):
    """The attachment elements that are mappings; a null list is empty."""
    for element in [] if attachments is None else attachments:
        if isinstance(element, dict):
            yield element


def _element_mappings(element):
    styles = _mapping_or_missing(element, "styles")
    attachment = _mapping_or_missing(styles, "attachment")
    media = _mapping_or_missing(attachment, "media")
    return attachment, media


class ReferenceScraper:
    # ------------------------------------------------------------ engagement
    def _get_ufi_feedback(self, post):
        try:
            value = post
            for key in UFI_PATH:
                value = value.get(key, {})
            return value
        except Exception:
            return {}

    def _extract_number(self, value):
        if value is None:
            return None
        if isinstance(value, (int, float)):
            return value
        if isinstance(value, dict):
            for key in ("count", "total_count", "value"):
                if key in value:
                    return value[key]
            return None
        return None

    def _extract_reactions_breakdown(self, ufi_feedback):
        try:
            reactions = []
            top_reactions = ufi_feedback.get("top_reactions", {})
            if isinstance(top_reactions, dict):
                for edge in top_reactions.get("edges", []):
                    if not isinstance(edge, dict):
                        continue
                    node = edge.get("node", {})
                    reaction_name = node.get("localized_name")
                    reaction_count = edge.get("reaction_count")
                    if not reaction_name or not reaction_count:
                        continue
                    try:
                        count = int(reaction_count)
                        if count > 0:
                            reactions.append({"type": reaction_name, "reaction_count": count})
                    except (ValueError, TypeError):
                        pass
            if not reactions:
                reaction_count = ufi_feedback.get("reaction_count", {})
                if isinstance(reaction_count, dict):
                    for key, value in reaction_count.items():
                        if isinstance(value, (int, float)) and value > 0:
                            reactions.append({"type": key.capitalize(), "reaction_count": int(value)})
            if not reactions:
                total_count = self._extract_number(ufi_feedback.get("reaction_count"))
                if total_count and total_count > 0:
                    reactions.append({"type": "Count", "reaction_count": total_count})
            return reactions
        except Exception:
            return []

    # ------------------------------------------------------------ text
    def _extract_text_from_comet_sections(self, sections):
        if not sections:
            return None
        if isinstance(sections, dict):
            if "message" in sections:
                msg = sections["message"]
                if isinstance(msg, dict) and "text" in msg:
                    return msg["text"]
                elif isinstance(msg, str):
                    return msg
            for key, value in sections.items():
                if isinstance(value, (dict, list)):
                    result = self._extract_text_from_comet_sections(value)
                    if result:
                        return result
        elif isinstance(sections, list):
            for item in sections:
                if isinstance(item, dict):
                    if "message" in item:
                        msg = item["message"]
                        if isinstance(msg, dict) and "text" in msg:
                            return msg["text"]
                        elif isinstance(msg, str):
                            return msg
                    result = self._extract_text_from_comet_sections(item)
                    if result:
                        return result
        return None

    def _extract_hashtags(self, text):
        if not text:
            return []
        return [tag.lower() for tag in re.findall(r"#(\w+)", text)]

    # ------------------------------------------------------------ media
    def _determine_post_type(self, post, attachments):
        try:
            for element in _elements(attachments):
                attachment, media = _element_mappings(element)
                if media.get("__typename") == "Video":
                    url = attachment.get("url", "").lower()
                    return "Reel" if "reel" in url else "Video"
            return "Post"
        except Exception:
            return "Post"

    def _extract_video_data(self, attachments):
        video_data = {"view_count": 0, "video_length": None, "video_url": None}
        try:
            for element in _elements(attachments):
                attachment, media = _element_mappings(element)
                if media.get("__typename") == "Video":
                    video_data["view_count"] = self._extract_number(media.get("view_count", 0))
                    duration = self._extract_video_duration(media)
                    if duration:
                        video_data["video_length"] = duration
                    url = self._extract_video_url(media)
                    if url:
                        video_data["video_url"] = url
                    break
        except Exception:
            pass
        return video_data

    def _extract_video_duration(self, media):
        try:
            d = media.get("playable_duration")
            if d and isinstance(d, (int, float)):
                if d < 60:
                    return f"{int(d)} seconds"
                elif d < 3600:
                    minutes = int(d // 60)
                    seconds = int(d % 60)
                    return f"{minutes}:{seconds:02d}"
                else:
                    hours = int(d // 3600)
                    minutes = int((d % 3600) // 60)
                    seconds = int(d % 60)
                    return f"{hours}:{minutes:02d}:{seconds:02d}"
            ms = media.get("playable_duration_in_ms")
            if ms:
                return f"{int(ms / 1000)} seconds"
            x = media.get("duration") or media.get("length_in_second")
            if x:
                return f"{int(x)} seconds"
            return None
        except Exception:
            return None

    def _extract_video_url(self, media):
        try:
            f = media.get("videoDeliveryResponseFragment", {})
            if isinstance(f, dict):
                r = f.get("videoDeliveryResponseResult", {})
                if isinstance(r, dict):
                    p = r.get("progressive_urls", [])
                    if p:
                        for item in p:
                            if isinstance(item, dict):
                                u = item.get("progressive_url")
                                if u and ".mp4" in u:
                                    return u
            u = media.get("playable_url") or media.get("browser_native_hd_url") or media.get("browser_native_sd_url")
            if u:
                return u
            legacy = media.get("videoDeliveryLegacyFields")
            if isinstance(legacy, dict):
                progressive = legacy.get("progressive_url")
                if progressive:
                    return progressive
            return None
        except Exception:
            return None

    def _format_attachments(self, attachments, video_data):
        formatted = []
        try:
            for element in _elements(attachments):
                attachment, media = _element_mappings(element)
                entry = {"id": media.get("id")}
                entry["type"] = "Video" if media.get("__typename") == "Video" else "Photo"
                entry["url"] = (_mapping_or_missing(media, "image").get("uri")
                                or _mapping_or_missing(media, "photo_image").get("uri"))
                if entry["type"] == "Video":
                    entry["video_length"] = video_data.get("video_length")
                    entry["video_url"] = video_data.get("video_url")
                    entry["attachment_url"] = attachment.get("url")
                else:
                    entry["video_url"] = None
                formatted.append(entry)
        except Exception:
            pass
        return formatted

    # ------------------------------------------------------------ page
    def _extract_page_info(self, post):
        page_info = {}
        try:
            owning_profile = post.get("feedback", {}).get("owning_profile", {})
            if not owning_profile:
                return page_info
            page_info["profile_id"] = owning_profile.get("id")
            page_info["profile_handle"] = owning_profile.get("username") or owning_profile.get("url", "").split("/")[-1]
            page_info["is_verified"] = self._detect_verification(post, owning_profile)
            page_info["followers"] = self._extract_number(owning_profile.get("subscribers", {}).get("count"))
            page_info["category"] = owning_profile.get("category_name")
            page_info["intro"] = owning_profile.get("bio") or owning_profile.get("introduction")
            page_info["profile_picture"] = owning_profile.get("profile_picture", {}).get("uri")
            page_info["cover_photo"] = (owning_profile.get("cover_photo", {}).get("photo", {})
                                        .get("image", {}).get("uri"))
            page_info["website"] = owning_profile.get("website")
            page_info["email"] = owning_profile.get("contact_email")
            creation_time = owning_profile.get("creation_time")
            if creation_time:
                try:
                    page_info["creation_time"] = datetime.fromtimestamp(creation_time, timezone.utc).strftime(
                        "%Y-%m-%dT%H:%M:%S.%fZ")
                except Exception:
                    pass
        except Exception:
            pass
        return page_info

    def _detect_verification(self, post, owning_profile):
        try:
            level = post.get("comet_sections", {})
            for key in ("context_layout", "story", "comet_sections", "badge"):
                if not isinstance(level, dict):
                    break
                level = level.get(key, {})
            else:
                if isinstance(level, dict) and level.get("__typename") == VERIFIED:
                    return True

            def search_for_verification(obj):
                if isinstance(obj, dict):
                    if obj.get("__typename") == VERIFIED:
                        return True
                    if "badge" in obj:
                        badge = obj["badge"]
                        if isinstance(badge, dict) and badge.get("__typename") == VERIFIED:
                            return True
                    for value in obj.values():
                        if search_for_verification(value):
                            return True
                elif isinstance(obj, list):
                    for item in obj:
                        if search_for_verification(item):
                            return True
                return False

            if search_for_verification(post):
                return True
            return owning_profile.get("is_verified", False)
        except Exception:
            return owning_profile.get("is_verified", False)

    def _check_if_sponsored(self, post):
        try:
            if post.get("sponsored_data"):
                return True
            sections = post.get("comet_sections", {})
            if isinstance(sections, dict):
                content = sections.get("content", {})
                return content.get("__typename") == "CometFeedStorySponsoredStrategy"
            return False
        except Exception:
            return False

    # ------------------------------------------------------------ record
    def _extract_post_data(self, post, organized_posts):
        try:
            post_id = post.get("post_id") or post.get("id")
            permalink = post.get("permalink_url")
            author_name = None
            feedback = post.get("feedback", {})
            if "owning_profile" in feedback:
                author_name = feedback["owning_profile"].get("name")
            post_text = self._extract_text_from_comet_sections(post.get("comet_sections", {}))
            ufi_feedback = self._get_ufi_feedback(post)
            likes = self._extract_number(ufi_feedback.get("reaction_count"))
            comments_renderer = ufi_feedback.get("comments_count_summary_renderer", {})
            comments_feedback = comments_renderer.get("feedback", {})
            comment_instance = comments_feedback.get("comment_rendering_instance", {})
            comments_obj = comment_instance.get("comments", {})
            comments = self._extract_number(comments_obj.get("total_count"))
            if comments is None:
                comments = self._extract_number(comments_feedback.get("total_comment_count"))
            if comments is None:
                comments = self._extract_number(comments_renderer.get("count"))
            shares = self._extract_number(ufi_feedback.get("share_count"))

            media_urls = []
            attachments = post.get("attachments", [])
            if attachments is None:
                attachments = []
            for attachment in attachments:
                if not isinstance(attachment, dict):
                    continue
                styles = _mapping_or_missing(attachment, "styles")
                att_data = _mapping_or_missing(styles, "attachment")
                all_subs = _mapping_or_missing(att_data, "all_subattachments")
                nodes = all_subs.get("nodes", [])
                if nodes is None:
                    nodes = []
                if nodes:
                    for node in nodes:
                        if not isinstance(node, dict):
                            continue
                        media = _mapping_or_missing(node, "media")
                        uri = (_mapping_or_missing(media, "image").get("uri")
                               or _mapping_or_missing(media, "photo_image").get("uri")
                               or _mapping_or_missing(media, "viewer_image").get("uri"))
                        if uri:
                            media_urls.append(uri)
                else:
                    media = _mapping_or_missing(att_data, "media")
                    if media:
                        uri = (_mapping_or_missing(media, "photo_image").get("uri")
                               or _mapping_or_missing(media, "image").get("uri")
                               or _mapping_or_missing(media, "viewer_image").get("uri"))
                        if uri:
                            media_urls.append(uri)

            created_time = None
            comet_sections = post.get("comet_sections", {})
            if isinstance(comet_sections, dict):
                timestamp_obj = comet_sections.get("timestamp", {})
                if isinstance(timestamp_obj, dict):
                    timestamp_story = timestamp_obj.get("story", {})
                    if isinstance(timestamp_story, dict):
                        created_time = timestamp_story.get("creation_time")
            if not created_time:
                created_time = post.get("creation_time")
            if created_time:
                try:
                    dt = datetime.fromtimestamp(created_time, timezone.utc)
                    created_time = dt.strftime("%Y-%m-%dT%H:%M:%SZ")
                except Exception:
                    created_time = None

            if not post_text and not post_id:
                return None

            reactions_breakdown = self._extract_reactions_breakdown(ufi_feedback)
            hashtags = self._extract_hashtags(post_text)
            post_type = self._determine_post_type(post, attachments)
            video_data = self._extract_video_data(attachments)
            page_info = self._extract_page_info(post)
            is_sponsored = self._check_if_sponsored(post)

            def profile_address():
                if page_info.get("profile_handle"):
                    return f"{BASE_URL}{page_info.get('profile_handle', '')}"
                return BASE_URL

            organized_post = {
                "url": permalink,
                "post_id": post_id,
                "user_url": profile_address(),
                "user_username_raw": author_name,
                "content": post_text,
                "date_posted": created_time,
                "num_comments": comments,
                "num_shares": shares,
                "num_likes_type": {"type": "Like", "num": likes if likes else 0},
                "likes": likes,
                "count_reactions_type": reactions_breakdown,
                "hashtags": hashtags,
                "post_type": post_type,
                "is_sponsored": is_sponsored,
                "attachments": self._format_attachments(attachments, video_data),
                "media_urls": media_urls,
                "page_name": author_name,
                "profile_id": page_info.get("profile_id"),
                "page_url": profile_address(),
                "profile_handle": page_info.get("profile_handle", ""),
                "page_is_verified": page_info.get("is_verified", False),
                "shortcode": post_id,
                "is_page": True,
                "timestamp": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ"),
                "permalink_url": permalink,
                "created_time": created_time,
                "author_name": author_name,
            }
            if video_data.get("view_count") is not None and video_data.get("view_count") > 0:
                organized_post["video_view_count"] = video_data.get("view_count")
            if page_info.get("followers") is not None:
                organized_post["page_followers"] = page_info.get("followers")
            for source, key in (("category", "page_category"), ("intro", "page_intro"),
                                ("profile_picture", "page_logo"), ("cover_photo", "header_image"),
                                ("website", "page_external_website"), ("email", "page_email"),
                                ("creation_time", "page_creation_time")):
                if page_info.get(source):
                    organized_post[key] = page_info.get(source)
                    if key == "page_logo":
                        organized_post["avatar_image_url"] = page_info.get(source)
            organized_posts.append(organized_post)
        except Exception:
            pass
        return None

    # ------------------------------------------------------------ timeline
    def parse_graphql_manually(self, graphql_data, num_posts=None):
        if not graphql_data:
            return []
        organized_posts = []
        for _i, response_data in enumerate(graphql_data, 1):
            try:
                for response in response_data.get("responses", []):
                    data = response.get("data", {})
                    if data:
                        node = data.get("node")
                        if node:
                            edges = node.get("timeline_list_feed_units", {}).get("edges", [])
                            if edges:
                                for edge in edges:
                                    self._extract_post_data(edge.get("node", {}), organized_posts)
                    if ("label" in response and "path" in response
                            and response.get("label", "").startswith("ProfileCometTimelineFeed_user$stream")):
                        stream_data = response.get("data", {})
                        if "node" in stream_data:
                            self._extract_post_data(stream_data["node"], organized_posts)
            except Exception:
                continue
        if organized_posts:
            organized_posts.sort(key=lambda x: x.get("created_time") or "1970-01-01T00:00:00Z", reverse=True)
        if num_posts and len(organized_posts) > num_posts:
            return organized_posts[:num_posts]
        return organized_posts
