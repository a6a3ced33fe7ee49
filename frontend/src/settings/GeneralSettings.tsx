// Every preference of GET /api/settings. Switches and lists save at once;
// typed values save when the field is left or Enter is pressed. The service
// validates: its messages appear under the field they concern.
import { useAttempt } from '../hooks/useAttempt';
import { usePrefs, type Prefs } from '../lib/prefs';
import { useRef, useState } from 'react';
import { api, type NotifyKind, type Settings, type SettingsPatch } from '../api';
import { Switch, TextInput } from '../components/ui';
import { useApp } from '../state';
import { SettingGroup, SettingRow } from './SettingsPage';
import { StoreKeySettings } from './StoreKeySettings';

type BoolKey = {
  [K in keyof Settings]: Settings[K] extends boolean ? K : never;
}[keyof Settings];

const NOTIFY_LABELS: Record<NotifyKind, string> = {
  new_mail: '新邮件',
  ai_draft: 'AI 草稿',
  digest: '每日摘要',
  account_error: '账号异常',
};

const selectCls =
  'rounded-md border border-gray-300 bg-white py-1 pl-2 pr-8 text-sm focus:border-indigo-500 focus:outline-none focus:ring-1 focus:ring-indigo-500';

export function GeneralSettings() {
  const { settings, setSettings } = useApp();
  const { fail } = useAttempt();
  const [prefs, setPrefs] = usePrefs();
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [poll, setPoll] = useState(String(settings.poll_interval_minutes));
  const [digest, setDigest] = useState(settings.digest_time);
  // What was last sent for a typed field, so leaving it again does not resend a refused value.
  const sent = useRef<Record<string, string>>({});

  const save = async (patch: SettingsPatch): Promise<boolean> => {
    const keys = Object.keys(patch);
    try {
      const next = await api.saveSettings(patch);
      setSettings(next);
      setErrors((e) => {
        const copy = { ...e };
        for (const k of keys) delete copy[k];
        return copy;
      });
      return true;
    } catch (err) {
      fail(err, { fields: (mine) => setErrors((e) => ({ ...e, ...mine })) });
      return false;
    }
  };

  const toggle = (key: BoolKey, title: string, description?: string, onEnable?: () => void) => (
    <SettingRow title={title} description={description} error={errors[key]}>
      <Switch
        label={title}
        checked={!!settings[key]}
        onChange={(v) => {
          if (v && onEnable) onEnable();
          void save({ [key]: v } as SettingsPatch);
        }}
      />
    </SettingRow>
  );

  const savePoll = () => {
    const n = Number(poll.trim());
    if (poll.trim() === String(settings.poll_interval_minutes) || sent.current.poll === poll) return;
    sent.current.poll = poll;
    // Anything not a whole number goes as typed, so the service's message explains it.
    void save({ poll_interval_minutes: (Number.isInteger(n) && poll.trim() !== '' ? n : poll) as number });
  };
  const saveDigest = () => {
    if (digest === settings.digest_time || sent.current.digest === digest) return;
    sent.current.digest = digest;
    void save({ digest_time: digest });
  };

  return (
    <div className="max-w-2xl" data-testid="general-settings">
      <SettingGroup title="收信">
        <SettingRow title="自动收信间隔" description="每个账号两次自动同步之间的分钟数（1–60）" error={errors.poll_interval_minutes}>
          <TextInput
            aria-label="自动收信间隔（分钟）"
            className="w-20 text-right"
            inputMode="numeric"
            value={poll}
            invalid={!!errors.poll_interval_minutes}
            onChange={(e) => setPoll(e.target.value)}
            onBlur={savePoll}
            onKeyDown={(e) => e.key === 'Enter' && savePoll()}
          />
          <span className="whitespace-nowrap text-sm text-gray-500">分钟</span>
        </SettingRow>
        {toggle('contacts_auto_collect', '自动收集联系人', '把来往邮件的地址加入联系人')}
        {toggle('allow_remote_images', '始终显示远程图片', '关闭时，远程图片需要逐封确认或信任发件人后才显示')}
      </SettingGroup>

      <SettingGroup title="外观">
        <SettingRow title="界面字号" error={errors.ui_font}>
          <select aria-label="界面字号" className={selectCls} value={settings.ui_font} onChange={(e) => void save({ ui_font: e.target.value as Settings['ui_font'] })}>
            <option value="compact">紧凑</option>
            <option value="standard">标准</option>
            <option value="large">大</option>
          </select>
        </SettingRow>
        <SettingRow title="正文字号" error={errors.body_font}>
          <select aria-label="正文字号" className={selectCls} value={settings.body_font} onChange={(e) => void save({ body_font: e.target.value as Settings['body_font'] })}>
            <option value="small">小</option>
            <option value="standard">标准</option>
            <option value="large">大</option>
          </select>
        </SettingRow>
        <SettingRow title="邮件列表密度" description="紧凑：每封邮件两行，不显示摘要，一屏显示更多邮件">
          <select aria-label="邮件列表密度" className={selectCls} value={prefs.listDensity} onChange={(e) => setPrefs({ listDensity: e.target.value as Prefs['listDensity'] })}>
            <option value="comfortable">舒适</option>
            <option value="compact">紧凑</option>
          </select>
        </SettingRow>
        <SettingRow title="代码与补丁用等宽字体" description="纯文本邮件看起来像代码或补丁时，用等宽字体显示">
          <Switch label="代码与补丁用等宽字体" checked={prefs.monoForCode} onChange={(v) => setPrefs({ monoForCode: v })} />
        </SettingRow>
        {toggle('shortcuts_enabled', '键盘快捷键', '按 ? 查看全部快捷键')}
        <SettingRow title="处理后" description="归档、删除或移动正在阅读的邮件之后">
          <select aria-label="处理后" className={selectCls} value={prefs.afterRemoval} onChange={(e) => setPrefs({ afterRemoval: e.target.value as Prefs['afterRemoval'] })}>
            <option value="next">打开下一封</option>
            <option value="prev">打开上一封</option>
            <option value="list">返回列表</option>
          </select>
        </SettingRow>
      </SettingGroup>

      <SettingGroup title="通知">
        {toggle('desktop_notifications_enabled', '桌面通知', '在系统通知中心提醒', () => {
          if ('Notification' in window && Notification.permission === 'default') void Notification.requestPermission();
        })}
        <SettingRow title="提醒的通知类型" description="仅对开启了桌面通知时生效" error={errors.notify_types}>
          <div className="flex flex-wrap gap-3">
            {(Object.keys(NOTIFY_LABELS) as NotifyKind[]).map((k) => (
              <label key={k} className="flex items-center gap-1.5 text-sm text-gray-700">
                <input
                  type="checkbox"
                  className="h-3.5 w-3.5 rounded border-gray-300 text-indigo-600 focus:ring-indigo-500"
                  checked={settings.notify_types[k] !== false}
                  onChange={(e) => void save({ notify_types: { ...settings.notify_types, [k]: e.target.checked } })}
                />
                {NOTIFY_LABELS[k]}
              </label>
            ))}
          </div>
        </SettingRow>
        <SettingRow title="每日摘要时间" description="格式 HH:MM，如 07:00" error={errors.digest_time}>
          <TextInput
            aria-label="每日摘要时间"
            className="w-24 text-center"
            value={digest}
            placeholder="07:00"
            invalid={!!errors.digest_time}
            onChange={(e) => setDigest(e.target.value)}
            onBlur={saveDigest}
            onKeyDown={(e) => e.key === 'Enter' && saveDigest()}
          />
        </SettingRow>
        {toggle('agent_brief_enabled', 'AI 每日简报', '用 AI 撰写的简报代替统计摘要（需要 AI 配置）')}
      </SettingGroup>

      <SettingGroup title="写信">
        {toggle('auto_insert_signature', '自动插入签名', '写新邮件时插入账号签名')}
        {toggle('ai_send_review', '发送前 AI 检查', '发送前让 AI 检查收件人、附件和措辞')}
      </SettingGroup>

      <SettingGroup title="系统">
        {toggle('update_check_enabled', '检查更新')}
        {toggle('auto_update_enabled', '自动更新', '下载并安装新版本')}
        {toggle('idle_exit_enabled', '空闲时自动退出', '从桌面快捷方式启动时，长时间无操作后退出后台服务')}
        <SettingRow title="网络代理" description="自动使用系统代理设置">
          <span className="text-sm text-gray-600" data-testid="proxy-info">
            {settings.effective_proxy ? `使用 ${settings.effective_proxy}` : settings.detected_proxy ? `检测到 ${settings.detected_proxy}` : '直接连接'}
          </span>
        </SettingRow>
      </SettingGroup>

      <StoreKeySettings />
    </div>
  );
}
