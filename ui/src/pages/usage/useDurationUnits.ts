import { type ComputedRef, computed } from 'vue';
import { useI18n } from 'vue-i18n';
import type { DurationUnits } from './usageText';

/** The duration units in the current language, looked up again only when it changes. */
export function useDurationUnits(): ComputedRef<DurationUnits> {
  const { t } = useI18n();
  return computed(() => ({
    day: t('common.day'),
    hour: t('common.hour'),
    minute: t('common.minute'),
    second: t('common.second'),
  }));
}
