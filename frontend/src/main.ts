// Start page: shows that the service answers and which version runs. The full
// mail client replaces this page.
import './style.css';

declare const __VELMO_BUILD_ID__: string;

interface Health {
  status: string;
  version: string;
  db: string;
}

const root = document.querySelector<HTMLDivElement>('#app')!;
root.innerHTML = `
  <main class="card">
    <h1>Velmo</h1>
    <p id="status">正在连接本地服务…</p>
  </main>`;

async function load(): Promise<void> {
  const status = document.querySelector<HTMLParagraphElement>('#status')!;
  try {
    const res = await fetch('/api/health');
    const health = (await res.json()) as Health;
    status.textContent = `服务运行中 · 版本 ${health.version} · 数据库 ${health.db === 'ok' ? '正常' : '异常'}`;
  } catch {
    status.textContent = '无法连接本地服务';
  }
}

void load();
console.debug('build', __VELMO_BUILD_ID__);
