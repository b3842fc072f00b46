// Previous / "n / m" / next between the versions of a message; hidden for a
// single version.
import { t } from "../i18n";
import { IconChevronLeft, IconChevronRight } from "../ui/icons";

export interface VersionSwitcherProps {
  index: number; // from 0
  count: number;
  disabled: boolean;
  onSelect: (index: number) => void;
}

export function VersionSwitcher({ index, count, disabled, onSelect }: VersionSwitcherProps) {
  if (count <= 1) return null;
  return (
    <div className="version-switcher" data-version-switcher>
      <button
        type="button"
        className="icon-btn icon-btn-sm"
        aria-label={t("chatVersionPrevious")}
        title={t("chatVersionPrevious")}
        disabled={disabled || index <= 0}
        onClick={() => onSelect(index - 1)}
      >
        <IconChevronLeft size={15} />
      </button>
      <span className="version-label">{`${index + 1} / ${count}`}</span>
      <button
        type="button"
        className="icon-btn icon-btn-sm"
        aria-label={t("chatVersionNext")}
        title={t("chatVersionNext")}
        disabled={disabled || index >= count - 1}
        onClick={() => onSelect(index + 1)}
      >
        <IconChevronRight size={15} />
      </button>
    </div>
  );
}
