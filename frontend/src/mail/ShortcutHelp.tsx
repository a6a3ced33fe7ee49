// The keyboard shortcut help, drawn from the same table the keys are handled by.
import { Modal } from '../components/ui';
import { COMPOSE_SHORTCUTS, keyName, SHORTCUTS } from '../lib/keyboard';

export function ShortcutHelp({ onClose, enabled }: { onClose: () => void; enabled: boolean }) {
  return (
    <Modal title="键盘快捷键" onClose={onClose} width="max-w-md">
      {!enabled ? <p className="mb-3 rounded-md bg-amber-50 px-3 py-2 text-xs text-amber-800">快捷键已在设置中关闭。</p> : null}
      <table className="w-full text-sm">
        <tbody>
          {[...SHORTCUTS, ...COMPOSE_SHORTCUTS].map((s) => (
            <tr key={s.label} className="border-b border-gray-50 last:border-0">
              <td className="whitespace-nowrap py-1.5 pr-4 align-top">
                {s.keys.map((k) => (
                  <kbd key={k} className="mr-1 inline-block min-w-[1.5rem] rounded border border-gray-300 bg-gray-50 px-1.5 py-0.5 text-center font-mono text-xs text-gray-700 shadow-sm">
                    {keyName(k)}
                  </kbd>
                ))}
              </td>
              <td className="py-1.5 text-gray-600">{s.label}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Modal>
  );
}
