// Texts of the shortcut files, with the quoting each consumer needs.
#include "desktop/launch_files.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace velmo::desktop {
namespace {

// Builds the texts of the shortcut files as strings and writes nothing to disk. Values passed in
// go through the quoting of the language that will read them: shell_quote for the Linux and macOS
// scripts, powershell_quote for the Windows one, _exec_argument for the desktop entry and
// _xml_escape for the property list. Both shell scripts get their command from _command_line, so a
// target is quoted the same way in each. The functions share no state and can be called in any
// order.
std::string _xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string _command_line(const LaunchTarget& target) {
  std::string cmd = shell_quote(target.program.string());
  for (const auto& a : target.args) cmd += " " + shell_quote(a);
  return cmd;
}

// An Exec argument: double-quoted when it holds a reserved character, with ",
// `, $ and \ escaped inside the quotes; % doubled (it starts field codes); then
// every backslash doubled again because Exec is itself an escaped string value.
std::string _exec_argument(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
  // An empty argument is quoted too, or it would vanish from the line. A percent sign alone does
  // not call for quotes: /a%b becomes /a%%b.
  bool quote = arg.find_first_of(reserved) != std::string_view::npos || arg.empty();
  std::string inner;
  for (char c : arg) {
    // The cast matters where char is signed: the bytes of non-ASCII UTF-8 letters would be
    // negative there, and such a path would be refused as holding control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::invalid_argument("路径中含有控制字符，无法写入桌面项");
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) inner += '\\';
    if (c == '%') inner += '%';
    inner += c;
  }
  std::string exec = quote ? "\"" + inner + "\"" : inner;
  std::string out;
  // This pass must come after the quoting, so that it also doubles the backslashes added there.
  // /a$b is first "/a\$b" and ends as "/a\\$b"; one backslash in the path ends as four.
  for (char c : exec) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // The shell has no escape inside single quotes, so the string is closed, an escaped quote
    // added and the string opened again: it's becomes 'it'\''s'. Other characters, $ and backticks
    // included, are literal there.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string powershell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

std::string linux_wrapper_script(const LaunchTarget& target, const std::filesystem::path& log_file) {
  // "$@" hands on arguments given to the wrapper, after the fixed ones. 2>&1 has to follow the >>
  // redirection, or error output would go to the old standard output instead of the log.
  return fmt::format("#!/usr/bin/env bash\n# Velmo 桌面启动入口（由 velmo install-shortcut 生成）\nexec {} \"$@\" >>{} 2>&1\n",
                     _command_line(target), shell_quote(log_file.string()));
}

std::string desktop_entry(const std::filesystem::path& wrapper) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Velmo\n"
         "Comment=AI 驱动的本地聚合邮箱客户端\n"
         "Exec=" + _exec_argument(wrapper.string()) + "\n"
         "Icon=velmo\n"
         "Terminal=false\n"
         "Categories=Network;Email;\n"
         "StartupWMClass=velmo\n";
}

std::string macos_launch_script(const LaunchTarget& target, const std::filesystem::path& log_file,
                                const std::filesystem::path& url_file) {
  std::string s = "#!/bin/bash\n# Velmo.app 启动脚本：不用 exec 替换自身，否则 Dock 会立刻失去图标\n";
  if (!url_file.empty()) s += "export VELMO_URL_FILE=" + shell_quote(url_file.string()) + "\n";
  s += fmt::format("{} \"$@\" >>{} 2>&1 &\n", _command_line(target), shell_quote(log_file.string()));
  // $! is read right after the start, while it still names the target. The trap body is
  // single-quoted, so $child is expanded when the signal arrives. Bash breaks off wait for a
  // trapped signal; with the target in the foreground the trap would run only after it ended.
  s += "child=$!\n"
       "trap 'kill \"$child\" 2>/dev/null' TERM INT\n"
       "wait \"$child\"\n";
  return s;
}

std::string macos_info_plist(std::string_view version) {
  // Escaped once and used for both version keys; a bare & or < would make the property list
  // malformed.
  std::string v = _xml_escape(version);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleName</key><string>Velmo</string>\n"
         "  <key>CFBundleDisplayName</key><string>Velmo</string>\n"
         "  <key>CFBundleIdentifier</key><string>app.velmo.desktop</string>\n"
         "  <key>CFBundleVersion</key><string>" + v + "</string>\n"
         "  <key>CFBundleShortVersionString</key><string>" + v + "</string>\n"
         "  <key>CFBundleExecutable</key><string>velmo</string>\n"
         "  <key>CFBundleIconFile</key><string>AppIcon</string>\n"
         "  <key>CFBundlePackageType</key><string>APPL</string>\n"
         "  <key>CFBundleInfoDictionaryVersion</key><string>6.0</string>\n"
         "  <key>LSMinimumSystemVersion</key><string>11.0</string>\n"
         "  <key>NSHighResolutionCapable</key><true/>\n"
         "  <key>LSApplicationCategoryType</key><string>public.app-category.productivity</string>\n"
         "</dict>\n</plist>\n";
}

std::string windows_install_script(const LaunchTarget& target, const std::filesystem::path& working_dir) {
  std::string args;
  for (size_t i = 0; i < target.args.size(); ++i) args += (i ? " " : "") + target.args[i];
  // Doubled braces come out of fmt as single ones, and {0} is used twice, for the target and its
  // icon. With 'Stop' a failing step ends the script, so a path is printed only after its link was
  // saved; install_windows builds its result from these lines.
  return fmt::format(
      "$ErrorActionPreference = 'Stop'\n"
      "$shell = New-Object -ComObject WScript.Shell\n"
      "foreach ($folder in @([Environment]::GetFolderPath('Desktop'), [Environment]::GetFolderPath('Programs'))) {{\n"
      "  $path = Join-Path $folder 'Velmo.lnk'\n"
      "  $lnk = $shell.CreateShortcut($path)\n"
      "  $lnk.TargetPath = {0}\n"
      "  $lnk.Arguments = {1}\n"
      "  $lnk.WorkingDirectory = {2}\n"
      "  $lnk.IconLocation = {0} + ',0'\n"
      "  $lnk.WindowStyle = 7\n"
      "  $lnk.Save()\n"
      "  Write-Output $path\n"
      "}}\n",
      powershell_quote(target.program.string()), powershell_quote(args), powershell_quote(working_dir.string()));
}

std::string windows_remove_script() {
  // This text does not pass through fmt, so its braces are single. A link that is already gone is
  // passed over silently.
  return "foreach ($folder in @([Environment]::GetFolderPath('Desktop'), [Environment]::GetFolderPath('Programs'))) {\n"
         "  Remove-Item -LiteralPath (Join-Path $folder 'Velmo.lnk') -ErrorAction SilentlyContinue\n"
         "}\n";
}

}  // namespace velmo::desktop
