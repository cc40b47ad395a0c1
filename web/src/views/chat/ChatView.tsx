import { Placeholder } from '../../components/Placeholder';
import { useI18n } from '../../lib/i18n';

export default function ChatView() {
  const { t } = useI18n();
  return (
    <section className="chat-view" data-view="chat" aria-label={t('view.chat')}>
      <Placeholder title={t('view.chat')} />
    </section>
  );
}
