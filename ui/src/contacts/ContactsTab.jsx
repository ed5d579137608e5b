// Stand-in until the contacts screen is built.
import { useI18n } from '../i18n/I18nProvider.jsx';

export function ContactsTab() {
  const { t } = useI18n();
  return <div className="muted">{t('contactsHint')}</div>;
}
