// The one line 关于 shows about the update check. A build without a release
// feed never asks anyone, so it must not claim to be current: it says that no
// feed is configured and how such a build is updated.
import type { UpdateCheck } from '../api/update';

export const NO_FEED_TEXT = '此版本未配置更新源';
export const NO_FEED_HINT = '从源码构建的版本：拉取最新源码（git pull）后重新构建即可更新';

export interface CheckStatus {
  text: string;
  hint: string | null;
}

export function checkStatus(check: UpdateCheck | null): CheckStatus {
  if (!check) return { text: '正在检查…', hint: null };
  const noFeed = check.feed_configured === false;
  if (!check.enabled) return { text: '已关闭自动检查更新（可在「通用」中开启）', hint: noFeed ? `${NO_FEED_TEXT}；${NO_FEED_HINT}` : null };
  if (noFeed) return { text: `${NO_FEED_TEXT}（当前 ${check.current_version}）`, hint: NO_FEED_HINT };
  if (check.is_newer) return { text: `有新版本 ${check.latest_version}（当前 ${check.current_version}）`, hint: null };
  if (!check.checked_at) return { text: `尚未能检查更新（当前 ${check.current_version}）`, hint: '可稍后点「检查更新」重试' };
  return { text: `已是最新版本（${check.current_version}）`, hint: null };
}
