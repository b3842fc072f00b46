/*
 * Turns a start-up failure into text and delivers it to the error stream and a modal dialog.
 * ShowStartupError looks for a port-in-use error in the chain; if there is one, portBusyMessage
 * investigates the port and buildPortBusyMessage words the result, otherwise the error's own text
 * is used. The stream is written before the dialog, because the dialog blocks until it is closed.
 */
#include "desktop/startup_error.h"

#include "desktop/command.h"

namespace desktop {

namespace {

// The listen error wrapped by a port-in-use error, or nullptr when it has
// none (or an empty one).
const base::Error* underlying(const base::Error& port_err) {
  const base::Error* busy = port_err.Find(base::ErrorKind::kPortInUse);
  // A port_err without a port-in-use error in its chain is treated as the wrapper itself, so its
  // direct cause is used.
  if (busy == nullptr) busy = &port_err;
  const base::Error* cause = busy->cause();
  if (cause == nullptr || cause->Text().empty()) return nullptr;
  return cause;
}

}  // namespace

std::string describe(const Occupant& o, const std::string& label) {
  std::string name = label.empty() ? "未知程序" : label;
  std::vector<std::string> details;
  if (o.PID > 0) details.push_back("PID " + std::to_string(o.PID));
  if (!o.Path.empty()) details.push_back(o.Path);
  if (details.empty()) return name;
  std::string joined;
  for (size_t i = 0; i < details.size(); i++) {
    // The separator goes only between details: id 42 with path "/opt/x" gives "PID 42，/opt/x", and
    // either one alone has no comma.
    if (i > 0) joined += "，";
    joined += details[i];
  }
  return name + "（" + joined + "）";
}

std::string buildPortBusyMessage(int port, const base::Error& port_err, const Occupant& o) {
  const std::string p = std::to_string(port);
  std::string msg = "本地端口 " + p + " 已被占用，tessiv 无法启动。\n\n";
  // The flag is tested first, so another copy gets its own advice even when neither id nor name is
  // known.
  if (o.IsTessiv) {
    msg += "占用者：" + describe(o, "另一个 tessiv") + "\n\n";
    msg += "不能同时运行两个 tessiv。请先退出已运行的那个，再重新打开本程序。";
  } else if (o.PID > 0 || !o.Name.empty()) {
    // With an id but no name the label is empty, and describe puts "未知程序" in its place.
    msg += "占用者：" + describe(o, o.Name) + "\n\n";
    msg += "请退出该程序后重试，或用 -port 指定其他端口。";
  } else {
    msg += "未能识别占用该端口的程序。\n\n";
    msg += "可在终端执行 lsof -nP -iTCP:" + p + " -sTCP:LISTEN 查看，或用 -port 指定其他端口。";
  }
  if (const base::Error* cause = underlying(port_err)) msg += "\n\n错误信息：" + cause->Text();
  return msg;
}

std::string portBusyMessage(int port, const base::Error& port_err, const PortTools& tools) {
  return buildPortBusyMessage(port, port_err, whoIsOnPort(port, tools));
}

std::vector<std::string> osascriptAlertCommand(const std::string& title,
                                               const std::string& message) {
  // Each -e adds one script line; the two texts after them arrive as items 1 and 2 of argv, so
  // quotes in them cannot end a script string.
  return {"osascript",
          "-e",
          "on run argv",
          "-e",
          "display alert (item 1 of argv) message (item 2 of argv) as critical buttons {\"好\"} "
          "default button 1",
          "-e",
          "end run",
          title,
          message};
}

std::vector<std::string> zenityErrorCommand(const std::string& title, const std::string& message) {
  // The "--opt=value" form keeps a text that starts with "-" from being read
  // as an option.
  return {"zenity",      "--error",      "--title=" + title, "--text=" + message,
          "--no-markup", "--ok-label=好"};
}

std::vector<std::string> errorDialogCommand(const std::string& title, const std::string& message) {
#ifdef __APPLE__
  return osascriptAlertCommand(title, message);
#else
  return zenityErrorCommand(title, message);
#endif
}

void showErrorDialog(const std::string& title, const std::string& message, std::FILE* err) {
  auto r = RunCommand(errorDialogCommand(title, message));
  // A dialog that ran but exited with a nonzero status takes the same fallback as one that could
  // not start.
  if (r && r->status == 0) return;
  std::fprintf(err, "%s: %s\n", title.c_str(), message.c_str());
  std::fflush(err);
}

void ShowStartupError(const base::Error& error, int port, std::FILE* err) {
  std::string message;
  if (const base::Error* busy = error.Find(base::ErrorKind::kPortInUse)) {
    // The error's value is the port that failed; the parameter serves only when that value is not
    // positive.
    int tried = busy->value() > 0 ? static_cast<int>(busy->value()) : port;
    message = portBusyMessage(tried, *busy);
  } else {
    message = error.Text();
  }
  std::fprintf(err, "tessiv 无法启动：%s\n", message.c_str());
  std::fflush(err);
  showErrorDialog(kStartupErrorTitle, message, err);
}

}  // namespace desktop
