// The toast line at the top of the page (one at a time).
import { t } from "../i18n";
import { useLocale } from "../i18n/use_locale";
import { useToast } from "../stores/toast";

export function ToastView() {
  useLocale();
  const toast = useToast((s) => s.current);
  if (!toast) return null;
  const text = toast.key ? t(toast.key, toast.params) : (toast.text ?? "");
  return (
    <div className="toast-layer" aria-live="polite">
      <div key={toast.id} className={"toast" + (toast.type === "error" ? " toast-error" : "")} role="status">
        <span className="toast-text">{text}</span>
        {toast.link && (
          <a className="toast-link" href={toast.link.href} target="_blank" rel="noopener noreferrer">
            {toast.link.label}
          </a>
        )}
      </div>
    </div>
  );
}
