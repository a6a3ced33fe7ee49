// Settings → AI 用量: what the AI assistant did (the action history, with
// undo, and its runs with their steps), what it remembers, what it proposes,
// and what it used.
import { ActionHistory } from './ActionHistory';
import { RunHistory } from './RunHistory';
import { Memories, Proposals } from './AssistantData';
import { UsageCharts } from './UsageCharts';

export default function UsageSettings() {
  return (
    <div className="max-w-4xl space-y-8" data-testid="usage-settings">
      <UsageCharts />
      <Proposals />
      <Memories />
      <ActionHistory />
      <RunHistory />
    </div>
  );
}
