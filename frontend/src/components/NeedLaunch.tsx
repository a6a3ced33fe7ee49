// What a tab without a session shows (opened by hand, or left from before the
// service restarted): the way in, and nothing else.
export function NeedLaunch() {
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50 p-6" data-testid="need-launch">
      <div className="max-w-md rounded-xl border border-gray-200 bg-white p-6 shadow-sm">
        <h1 className="mb-2 text-lg font-semibold text-gray-900">需要从 Velmo 打开</h1>
        <p className="text-sm text-gray-600">
          请运行 velmo 命令或点击桌面图标打开 Velmo。为防止本机其他用户和程序冒用，直接输入地址或刷新一个旧标签页不会登录。
        </p>
      </div>
    </div>
  );
}
