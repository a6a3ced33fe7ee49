// Approval or auto mode for the agent's writes. Auto mode is only switched on
// after the user has read what it lets the agent do without asking.
import { useState } from 'react';
import type { AgentMode } from '../api/agent';
import { Icon } from '../components/Icon';
import { ConfirmDialog } from '../components/ui';

export const AUTO_WARNING = [
  '自动模式下，总管家执行写操作前不再逐项征求你的同意，会直接在邮件服务器和本地执行（仅限各账号「AI 权限」中已开启的授权）：',
  '· 标记已读/未读、加星标、归档、移动邮件，设置分类；',
  '· 新建、重命名文件夹，删除文件夹——连同其中全部邮件，不可撤销；',
  '· 开启「删除」授权时把邮件移入废纸篓；',
  '· 起草、修改、丢弃草稿；开启「发送」授权时，直接发送不带附件、收件人在通讯录或往来记录中的草稿（每天最多 20 封，发出不可撤销）；',
  '· 修改联系人、联系组、黑白名单、长期记忆和一般设置，触发收信与 AI 整理。',
  '带附件或发往陌生地址的邮件、定时发送以及影响较大的设置仍会等你批准；每天最多自动执行 200 个动作。可撤销的操作可在「操作历史」中撤销。',
];

export function ModeSwitch({ mode, onChange, disabled }: { mode: AgentMode; onChange: (m: AgentMode) => void; disabled?: boolean }) {
  const [confirm, setConfirm] = useState(false);
  const btn = (m: AgentMode, label: string) => (
    <button
      type="button"
      role="radio"
      aria-checked={mode === m}
      disabled={disabled}
      onClick={() => (m === 'auto' && mode !== 'auto' ? setConfirm(true) : onChange(m))}
      className={`rounded-md px-2.5 py-1 text-xs font-medium transition-colors disabled:opacity-50 ${mode === m ? (m === 'auto' ? 'bg-amber-500 text-white' : 'bg-white text-gray-900 shadow-sm') : 'text-gray-600 hover:text-gray-900'}`}
    >
      {label}
    </button>
  );
  return (
    <>
      <div role="radiogroup" aria-label="执行模式" className="flex items-center gap-0.5 rounded-lg bg-gray-100 p-0.5">
        {btn('approval', '审批模式')}
        {btn('auto', '自动模式')}
      </div>
      {confirm ? (
        <ConfirmDialog
          title="切换到自动模式？"
          danger
          confirmLabel="我已了解，切换到自动模式"
          message={
            <div className="space-y-1.5">
              <p className="flex items-center gap-1.5 font-medium text-amber-700">
                <Icon name="alert" className="h-4 w-4" /> 总管家将无人值守地执行操作
              </p>
              {AUTO_WARNING.map((l, i) => (
                <p key={i}>{l}</p>
              ))}
            </div>
          }
          onConfirm={() => onChange('auto')}
          onClose={() => setConfirm(false)}
        />
      ) : null}
    </>
  );
}
